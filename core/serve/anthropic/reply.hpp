#pragma once
// Turns a chat-completions reply back into what an Anthropic Messages client
// reads: an event stream of chat chunks becomes the Anthropic event stream
// (message_start, content blocks, message_delta, message_stop, or error), a
// whole chat body becomes one message object.
//
// Only the text and the tool calls of the chat reply are carried over.
// Content blocks never interleave on the Anthropic side, so once a tool_use
// block is open it stays open until the message ends: whatever comes after it
// (further calls, text) is kept whole and written as complete blocks at the
// end. No delta is ever written for a block already closed, and no argument
// piece is lost when a provider interleaves its parallel calls.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/serve/chunk_transform.hpp"
#include "core/serve/event_lines.hpp"

namespace strell_core::serve::anthropic {

// The log target of the translations.
inline constexpr std::string_view kTranslateTarget = "strell_core::serve::anthropic::translate";
// At most this much of a reply waits untranslated (a whole body, or the line
// being read with the piece just received).
inline constexpr std::size_t kMaxPendingBytes = 16u * 1024 * 1024;

inline constexpr std::string_view kDefaultMessageId = "msg_cloud";
inline constexpr std::string_view kProviderFailed = "the cloud provider failed";
inline constexpr std::string_view kTooLarge = "the cloud reply was too large to translate";
inline constexpr std::string_view kEndedEarly = "the cloud reply ended before it was finished";
inline constexpr std::string_view kNoChoices = "the cloud reply held no answer";

// The Anthropic stop reason of a chat finish reason.
std::string_view anthropic_stop_reason(std::optional<std::string_view> finish_reason) noexcept;

// {"type":"error","error":{"type":"api_error","message":M}}.
boost::json::value anthropic_stream_error(std::string_view message);

// Appends "event: NAME\ndata: JSON\n\n".
void sse_frame(std::string& out, std::string_view name, const boost::json::value& event);

class AnthropicReplyStream final : public ChunkTransform {
public:
    // Gives 32 lowercase hexadecimal digits, fresh on every call: a tool call
    // the provider sent without an id gets "toolu_" and these.
    using IdSource = std::function<std::string()>;

    // `streaming`: the destination's reply is an event stream (its content
    // type starts with "text/event-stream"); otherwise it is one body.
    // Without `ids`, random ones.
    AnthropicReplyStream(std::string model, bool streaming, std::size_t max_pending = kMaxPendingBytes,
                         IdSource ids = {});
    ~AnthropicReplyStream() override;
    AnthropicReplyStream(const AnthropicReplyStream&) = delete;
    AnthropicReplyStream& operator=(const AnthropicReplyStream&) = delete;

    void chunk(std::string_view in, std::string& out) override;
    void end(std::string& out) override;

    // Set once the translated reply is complete (message_stop or an error
    // written, or the reply cut); later pieces are dropped.
    bool finished() const noexcept { return finished_; }
    // For a whole reply: the status the client should get in place of the
    // destination's, because what is written is an error object (the body
    // was cut at the cap, or it held no choices). None otherwise.
    std::optional<std::uint16_t> status_override() const override { return status_override_; }

private:
    struct State;

    void take_line(std::string_view line, std::string& out);
    void translate_chunk(const boost::json::value& chunk, std::string& out);
    void finish_message(std::string& out);
    void whole_message(std::string& out);
    void cut(std::string& out);

    std::unique_ptr<State> state_;
    std::string model_;
    LineCutter lines_;     // a streamed reply
    std::string pending_;  // a whole one
    std::size_t max_pending_;
    bool streaming_;
    bool finished_ = false;
    std::optional<std::uint16_t> status_override_;
};

}  // namespace strell_core::serve::anthropic
