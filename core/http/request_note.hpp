#pragma once
// What the gateway learns of one inference request before it goes upstream
// (the model, how much prompt text it carries, whether the reply streams),
// and the start of the upstream request that carries it.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/runtime/channel.hpp"

namespace strell_core::http {

// Characters (code points) of one content value: a string's own, or the sum of
// the `text` strings of an array's parts; anything else counts 0.
std::uint64_t content_text_chars(const boost::json::value& content);

// Characters of prompt text in a chat-completions, completions, Anthropic
// Messages or Responses body: `messages[].content`, `prompt`, `system`,
// `input` (an array's `content`s or the value itself) and `instructions`.
std::uint64_t prompt_text_chars(const boost::json::value& body);

// The note's facts from a body, when its `model` is a string.
struct NoteFacts {
    std::string model;
    std::uint64_t prompt_chars = 0;
    bool stream = false;
};
std::optional<NoteFacts> note_facts(const boost::json::value& body);

// The usage channel's sending end rides with the note; the agent's main loop
// holds the other end. `Usage` is the message the reply's end sends on it.
template <class Usage>
struct RequestNote {
    std::string model;
    std::uint64_t prompt_chars = 0;
    bool stream = false;
    runtime::Sender<Usage> notes;
};

// The inbound request as far as the upstream request copies it.
struct InboundRequest {
    bool is_get = false;
    std::string path;
    std::optional<std::string> content_type;
    std::string body;
};

template <class Usage>
struct UpstreamRequest {
    Client client;
    Request request;
    std::optional<RequestNote<Usage>> note;
    // "local" for this computer's engine, "peer" for another device.
    std::string kind;
};

// The request itself: base + path, GET or POST, the inbound content-type, and
// `body_bytes` or else the inbound body (an empty body is not attached).
Request upstream_http_request(InboundRequest inbound, std::optional<std::string> body_bytes, std::string_view base);

template <class Usage>
UpstreamRequest<Usage> start_upstream_request(Client client, InboundRequest inbound,
                                              const boost::json::value* body_json,
                                              std::optional<std::string> body_bytes, std::string_view base,
                                              std::string kind, std::optional<runtime::Sender<Usage>> notes) {
    UpstreamRequest<Usage> up{std::move(client), upstream_http_request(std::move(inbound), std::move(body_bytes), base),
                              std::nullopt, std::move(kind)};
    if (notes && body_json) {
        if (auto facts = note_facts(*body_json)) {
            up.note.emplace(RequestNote<Usage>{std::move(facts->model), facts->prompt_chars, facts->stream,
                                               std::move(*notes)});
        }
    }
    // Without a note the sender goes at once, closing the channel when it
    // was the last one.
    notes.reset();
    return up;
}

}  // namespace strell_core::http
