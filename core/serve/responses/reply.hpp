#pragma once
// A chat-completions reply as the Responses reply its client asked for.
//
// Streamed, each piece of the destination's event stream is cut into lines
// and every chunk becomes Responses events: the two opening events (written
// with the first chunk, never before), an output item per run of reasoning
// text, per run of message text and per tool call, each with its added,
// delta and done events, and one terminal event carrying the whole
// `response`. Sequence numbers run 0, 1, 2, ... over all events of a reply.
// A reply that breaks (an error chunk, a cut connection, an early end, more
// text or unread input than the limit) ends with `response.failed`.
//
// Whole, the destination's body is kept until it ends and becomes one
// `response` object; a body that is no chat reply passes on as it came.
//
// Ids are a prefix and 32 lowercase hexadecimal digits of a random UUID;
// tests give their own id source and clock.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/serve/chunk_transform.hpp"
#include "core/serve/event_lines.hpp"
#include "core/serve/responses/tools.hpp"

namespace strell_core::serve::responses {

// The log target of the translation.
inline constexpr std::string_view kTranslateTarget = "strell_core::serve::openai_responses::translate";

// Both the texts of one reply together and its unread input are held to this.
inline constexpr std::uint64_t kReplyTranslationLimit = 16 * 1024 * 1024;

// "resp_" and 32 hexadecimal digits.
std::string new_response_id();

// The Responses usage object for a chat-completions `usage` value.
boost::json::object responses_usage(const boost::json::value& chat_usage);

class ResponsesReplyStream final : public ChunkTransform {
public:
    // Gives 32 lowercase hexadecimal digits, fresh on every call.
    using IdSource = std::function<std::string()>;

    ResponsesReplyStream(RequestToolSummary context, bool event_stream, std::string response_id,
                         const runtime::Clock& clock = runtime::real_clock(), IdSource ids = {});

    void chunk(std::string_view in, std::string& out) override;
    void end(std::string& out) override;
    // A broken event stream still ends as a Responses reply, with
    // `response.failed`, and then cleanly; a whole reply has nothing to add
    // and its break passes on.
    bool error(std::string& out) override;
    // 502 for a whole reply cut at the limit: its body is then an error.
    std::optional<std::uint16_t> status_override() const override { return status_override_; }

private:
    struct OpenTextItem {
        std::string id;
        std::string text;
        std::uint64_t output_index = 0;
    };
    struct PendingToolCall {
        std::string item_id;
        std::string call_id;
        std::string name;  // the chat function name, as the destination sent it
        std::string arguments;
        std::uint64_t output_index = 0;
    };

    struct TextItemKind;
    static const TextItemKind kReasoningItem;
    static const TextItemKind kMessageItem;

    std::string new_item_id(std::string_view prefix);

    template <class Members>
    void emit_event(std::string& out, std::string_view type, Members&& members);
    void emit_response_event(std::string& out, std::string_view type, const boost::json::value& response);
    void emit_start_events(std::string& out);
    std::string fail_reply(std::string_view message);
    bool accept_text(std::size_t length, std::string& out);

    void take_line(std::string_view line, std::string& out);
    void translate_chunk(const boost::json::value& chunk, std::string& out);
    bool add_tool_call_delta(const boost::json::value& element, std::uint64_t position, std::string& out);
    bool add_text(std::optional<OpenTextItem>& open, std::optional<OpenTextItem>& other, const TextItemKind& kind,
                  std::string_view text, std::string& out);
    void close_text_item(std::optional<OpenTextItem>& open, const TextItemKind& kind, std::string& out);
    void close_reasoning_item(std::string& out);
    void close_message_item(std::string& out);
    void finish_reply(std::string& out);
    void translate_whole_reply(std::string& out);

    boost::json::value tool_call_item(std::string_view item_id, std::string_view call_id,
                                      std::string_view chat_name, std::string_view arguments) const;
    boost::json::value build_response_object(std::string_view status) const;
    void finish_output_item(std::uint64_t index, boost::json::value item, std::string& out);

    std::string model_;
    ToolNameMap tool_map_;
    IdSource ids_;
    LineCutter lines_;     // an event stream
    std::string pending_;  // a whole reply
    std::string response_id_;
    boost::json::array output_slots_;
    std::optional<OpenTextItem> message_;
    std::optional<OpenTextItem> reasoning_;
    std::optional<std::string> finish_reason_;
    std::optional<boost::json::value> usage_;  // the last chat `usage` object
    std::uint64_t created_at_ = 0;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t next_output_index_ = 0;
    std::map<std::uint64_t, PendingToolCall> tool_calls_;
    std::uint64_t text_bytes_ = 0;
    std::optional<std::uint16_t> status_override_;
    bool event_stream_;
    bool started_ = false;
    bool closed_ = false;
    bool ended_ = false;
};

}  // namespace strell_core::serve::responses
