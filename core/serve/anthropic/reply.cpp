/*
 * Translates a reply in one of two ways, fixed at construction. A streamed reply passes from
 * chunk() through the line cutter to take_line(), which parses each payload, and on to
 * translate_chunk(), which lets State append the Anthropic events to the caller's buffer straight
 * away. A whole reply is just collected by chunk() and turned into one object when end() is
 * called, so end() must follow the last piece. State holds what has to survive between stream
 * chunks: the open block, the calls seen so far and the content that waits. Each way of finishing
 * sets finished_, after which both entry points write nothing.
 */
#include "core/serve/anthropic/reply.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <utility>
#include <vector>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/platform/process.hpp"
#include "core/serve/anthropic/members.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/extra_content.hpp"
#include "core/serve/usage.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve::anthropic {

namespace {

namespace js = boost::json;

enum class BlockKind { Text, ToolUse };

// Leaves the frame open after "data: ": the caller appends the JSON on the same line and ends the
// frame with a blank line, without which the client would not dispatch the event.
void open_frame(std::string& out, std::string_view name) {
    out += "event: ";
    out += name;
    out += "\ndata: ";
}

void number(std::string& out, std::uint64_t n) { out += std::to_string(n); }

void quoted(std::string& out, std::string_view s) { json::append_quoted(out, s); }

}  // namespace

// Unknown reasons, "stop" and a missing one all read as "end_turn". The views returned point at
// string literals, not at the argument, so State can keep one after the chunk it came from is
// gone.
std::string_view anthropic_stop_reason(std::optional<std::string_view> finish_reason) noexcept {
    if (!finish_reason) return "end_turn";
    if (*finish_reason == "length") return "max_tokens";
    if (*finish_reason == "tool_calls" || *finish_reason == "function_call") return "tool_use";
    if (*finish_reason == "content_filter") return "refusal";
    return "end_turn";
}

boost::json::value anthropic_stream_error(std::string_view message) {
    js::object inner;
    inner.emplace("type", "api_error");
    inner.emplace("message", message);
    js::object outer;
    outer.emplace("type", "error");
    outer.emplace("error", std::move(inner));
    return outer;
}

void sse_frame(std::string& out, std::string_view name, const boost::json::value& event) {
    open_frame(out, name);
    out += json::to_text(event);
    out += "\n\n";
}

namespace {

struct ToolCall {
    // The "index" the provider gave, or the call's place in its array when there is none; later
    // pieces find their call by it, since they need not repeat the id.
    std::uint64_t key = 0;
    std::string id;
    std::string name;  // the provider's name value as JSON text
    std::string args;  // argument pieces not yet written
};

// Content that came after a tool_use block opened: written whole at the end.
struct Waiting {
    bool is_text = false;
    std::string text;
    std::size_t tool = 0;  // into `tools`
};

}  // namespace

struct AnthropicReplyStream::State {
    // An empty function would throw when called, so it is replaced here by the random source and
    // new_tool_use_id() needs no check.
    explicit State(IdSource source) : ids(source ? std::move(source) : IdSource(text::new_uuid_hex)) {}

    // A tool call without an id still needs one the client can answer,
    // unique across replies.
    std::string new_tool_use_id() { return "toolu_" + ids(); }

    IdSource ids;
    js::parser parser{js::storage_ptr(), strell_core::json::kBodyParseOptions};
    std::vector<ToolCall> tools;
    std::vector<Waiting> waiting;
    std::optional<BlockKind> open;
    std::uint64_t open_index = 0;
    std::size_t open_tool = 0;  // into `tools`, while a tool_use block is open
    // Counts blocks in the order they are written, not the provider's call indexes: text gets 0,
    // the first call 1, and a call that had to wait gets 2 when it is finally opened.
    std::uint64_t next_index = 0;
    std::optional<std::string_view> stop_reason;
    // Lets end() tell a stream that merely lacks "[DONE]" from one that broke off.
    bool saw_finish_reason = false;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool started = false;

    // Runs for each chunk that is not an error and once more from finish_message(), so that a
    // stream holding nothing but "[DONE]" still opens with a message. The first call fixes the id:
    // "abc" becomes "msg_abc". Usage is written as zeros because the counts are sent later, in
    // message_delta.
    void message_start(const js::value& chunk, const std::string& model, std::string& out) {
        if (started) return;
        started = true;
        open_frame(out, "message_start");
        out += R"({"type":"message_start","message":{"id":)";
        if (const js::string* id = text_member(chunk, "id"))
            quoted(out, "msg_" + std::string(view(*id)));
        else
            quoted(out, kDefaultMessageId);
        out += R"(,"type":"message","role":"assistant","model":)";
        quoted(out, model);
        out += R"(,"content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})";
        out += "\n\n";
    }

    void close_block(std::string& out) {
        if (!open) return;
        open_frame(out, "content_block_stop");
        out += R"({"type":"content_block_stop","index":)";
        number(out, open_index);
        out += "}\n\n";
        open.reset();
    }

    void open_text(std::string& out) {
        close_block(out);
        open = BlockKind::Text;
        open_index = next_index++;
        open_frame(out, "content_block_start");
        out += R"({"type":"content_block_start","index":)";
        number(out, open_index);
        out += R"(,"content_block":{"type":"text","text":""}})";
        out += "\n\n";
    }

    // The input starts as an empty object and the arguments follow as deltas. The entry in `tools`
    // must already hold its final id and name, as both are sent here once.
    void open_tool_block(std::size_t tool, std::string& out) {
        close_block(out);
        open = BlockKind::ToolUse;
        open_index = next_index++;
        open_tool = tool;
        open_frame(out, "content_block_start");
        out += R"({"type":"content_block_start","index":)";
        number(out, open_index);
        out += R"(,"content_block":{"type":"tool_use","id":)";
        quoted(out, tools[tool].id);
        out += R"(,"name":)";
        // Already JSON text, so quoting it again would send the quotes as part of the name.
        out += tools[tool].name;
        out += R"(,"input":{}}})";
        out += "\n\n";
    }

    // `kind_and_key`: the delta's type and the member that carries `piece`.
    void delta(std::string_view kind_and_key, std::string_view piece, std::string& out) {
        open_frame(out, "content_block_delta");
        out += R"({"type":"content_block_delta","index":)";
        number(out, open_index);
        out += kind_and_key;
        quoted(out, piece);
        out += "}}\n\n";
    }
    void text_delta(std::string_view text, std::string& out) {
        delta(R"(,"delta":{"type":"text_delta","text":)", text, out);
    }
    void input_delta(std::string_view json, std::string& out) {
        delta(R"(,"delta":{"type":"input_json_delta","partial_json":)", json, out);
    }

    void text(std::string_view piece, std::string& out) {
        if (open == BlockKind::ToolUse) {
            // Adjacent pieces join one entry: "Hel" and "lo" after a call become one block
            // "Hello". A call queued in between starts a new entry, which keeps the arrival order.
            if (waiting.empty() || !waiting.back().is_text) waiting.push_back({true, {}, 0});
            waiting.back().text += piece;
            return;
        }
        if (open != BlockKind::Text) open_text(out);
        text_delta(piece, out);
    }

    // Finds or creates the call this piece belongs to. Id and name are taken from the first piece
    // alone; arguments are streamed if the call's block is the open one and stored otherwise. With
    // pieces for calls 0, 1, 0, both pieces of call 0 go out at once and call 1 waits for the end.
    void tool_call(std::size_t position, const js::value& element, std::string& out) {
        if (!element.is_object()) return;
        const std::uint64_t key = json_count(member(element, "index")).value_or(position);
        std::size_t at = 0;
        while (at < tools.size() && tools[at].key != key) ++at;
        const js::value* function = member(element, "function");
        if (at == tools.size()) {
            ToolCall call;
            call.key = key;
            if (const js::string* id = text_member(element, "id"))
                call.id = std::string(view(*id));
            else
                call.id = new_tool_use_id();
            const js::value* name = function ? member(*function, "name") : nullptr;
            call.name = name ? json::to_text(*name) : "null";
            tools.push_back(std::move(call));
            if (open == BlockKind::ToolUse)
                waiting.push_back({false, {}, at});
            else
                open_tool_block(at, out);
        }
        // Stored under the id the client receives, because assistant_blocks() looks it up by that
        // id when the client sends the call back.
        if (const js::value* extra = member(element, "extra_content"))
            remember_tool_call_extra_content(tools[at].id, *extra);
        const js::string* args = function ? text_member(*function, "arguments") : nullptr;
        if (!args || args->empty()) return;
        if (open == BlockKind::ToolUse && open_tool == at)
            input_delta(view(*args), out);
        else
            tools[at].args += view(*args);
    }

    void choice(const js::value& element, std::string& out) {
        if (const js::value* delta = member(element, "delta"); delta && delta->is_object()) {
            // Text goes before the calls of the same delta; the other way round, the call's open
            // block would force it to wait.
            if (const js::string* content = text_member(*delta, "content"); content && !content->empty())
                text(view(*content), out);
            if (const js::value* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
                const js::array& list = calls->get_array();
                for (std::size_t p = 0; p < list.size(); ++p) tool_call(p, list[p], out);
            }
        }
        // Only noted here: a later chunk may still bring the token counts, so the message is
        // finished at "[DONE]" or in end().
        if (const js::string* reason = text_member(element, "finish_reason")) {
            stop_reason = anthropic_stop_reason(view(*reason));
            saw_finish_reason = true;
        }
    }

    // What came after the open tool_use block, as whole blocks.
    void write_waiting(std::string& out) {
        // Each opener closes the block before it, so the last one is left open for the caller to
        // close. The arguments are complete by now and fit one delta; a call without arguments
        // keeps the empty input it was opened with.
        for (const Waiting& w : waiting) {
            if (w.is_text) {
                open_text(out);
                text_delta(w.text, out);
            } else {
                open_tool_block(w.tool, out);
                if (!tools[w.tool].args.empty()) input_delta(tools[w.tool].args, out);
            }
        }
        waiting.clear();
    }
};

AnthropicReplyStream::AnthropicReplyStream(std::string model, bool streaming, std::size_t max_pending, IdSource ids)
    : state_(std::make_unique<State>(std::move(ids))), model_(std::move(model)), max_pending_(max_pending), streaming_(streaming) {}

// Stands here because unique_ptr needs the complete State to delete it.
AnthropicReplyStream::~AnthropicReplyStream() = default;

void AnthropicReplyStream::chunk(std::string_view in, std::string& out) {
    if (finished_) return;  // the rest of the destination's reply is drained unread
    // A stream is charged for its unfinished line, a whole body for everything so far. The new
    // piece is counted before it is stored, so with the default cap 16,777,000 bytes held plus 300
    // more is cut, while a total of exactly 16,777,216 passes.
    const std::size_t waiting = streaming_ ? lines_.held() : pending_.size();
    if (waiting + in.size() > max_pending_) {
        cut(out);
        return;
    }
    if (!streaming_) {
        pending_.append(in);
        return;
    }
    lines_.feed(in, [&](std::string_view line) {
        take_line(line, out);
        return !finished_;
    });
    if (finished_) lines_.clear();
}

void AnthropicReplyStream::end(std::string& out) {
    if (finished_) return;
    if (!streaming_) {
        whole_message(out);
        return;
    }
    lines_.clear();  // an unfinished last line carries nothing
    if (state_->saw_finish_reason) {
        finish_message(out);
        return;
    }
    // Neither "[DONE]" nor a finish reason: the provider stopped mid-reply,
    // and the client must not take what it got for the whole answer.
    finished_ = true;
    sse_frame(out, "error", anthropic_stream_error(kEndedEarly));
}

void AnthropicReplyStream::take_line(std::string_view raw, std::string& out) {
    std::string repaired;
    const std::optional<std::string_view> data = data_payload(raw, repaired);
    if (!data) return;
    const std::string_view payload = *data;
    if (payload == "[DONE]") {
        finish_message(out);
        return;
    }
    // Each chunk's tree lives in one stack buffer (spilling to the heap only
    // for a large chunk) and is gone when the chunk is translated.
    unsigned char buffer[4096];
    js::monotonic_resource arena(buffer, sizeof buffer);
    state_->parser.reset(js::storage_ptr(&arena));
    boost::system::error_code ec;
    state_->parser.write(payload.data(), payload.size(), ec);
    // A payload that is not valid JSON is skipped and the stream goes on. The reset is needed on
    // this path too, as the parser still refers to the arena.
    if (ec) {
        state_->parser.reset();
        return;
    }
    {
        // The tree's memory belongs to the arena, so this scope destroys the tree first. Whatever
        // must outlive the chunk is copied into State's own strings.
        const js::value chunk = state_->parser.release();
        translate_chunk(chunk, out);
    }
    state_->parser.reset();  // let go of the arena before it goes
}

void AnthropicReplyStream::translate_chunk(const boost::json::value& chunk, std::string& out) {
    State& s = *state_;
    const js::object* obj = chunk.if_object();
    if (obj == nullptr) {
        s.message_start(chunk, model_, out);
        return;
    }
    // Checked before message_start, so an error in the first chunk is the sole event sent. Later
    // on it ends the stream without closing blocks or writing message_stop.
    if (const js::value* error = obj->if_contains("error")) {
        const js::string* message = text_member(*error, "message");
        sse_frame(out, "error", anthropic_stream_error(message ? view(*message) : kProviderFailed));
        finished_ = true;
        return;
    }
    s.message_start(chunk, model_, out);
    if (const js::value* usage = obj->if_contains("usage")) {
        const ChatUsage counts = read_chat_usage(*usage);
        // A newer count replaces the older one and a missing one leaves it alone: reports of 12
        // and then 40 give 40, not 52.
        if (counts.prompt_tokens) s.input_tokens = *counts.prompt_tokens;
        if (counts.completion_tokens) s.output_tokens = *counts.completion_tokens;
    }
    if (const js::value* choices = obj->if_contains("choices"); choices && choices->is_array())
        for (const js::value& element : choices->get_array()) s.choice(element, out);
}

void AnthropicReplyStream::finish_message(std::string& out) {
    if (finished_) return;
    State& s = *state_;
    s.message_start(nullptr, model_, out);
    // Blocks may not interleave, so the live one is closed before the waiting ones are written;
    // the second close ends the last of those, or does nothing if none waited.
    s.close_block(out);
    s.write_waiting(out);
    s.close_block(out);
    open_frame(out, "message_delta");
    out += R"({"type":"message_delta","delta":{"stop_reason":)";
    quoted(out, s.stop_reason.value_or("end_turn"));
    out += R"(,"stop_sequence":null},"usage":{"input_tokens":)";
    number(out, s.input_tokens);
    out += R"(,"output_tokens":)";
    number(out, s.output_tokens);
    out += "}}\n\n";
    open_frame(out, "message_stop");
    out += R"({"type":"message_stop"})";
    out += "\n\n";
    finished_ = true;
}

// A stream may already have sent events, so it gets an error event; a whole body has written
// nothing yet, so the error object can stand alone under a replaced status.
void AnthropicReplyStream::cut(std::string& out) {
    LOG_WARN(kTranslateTarget, "cloud reply too large to translate; cut short");
    lines_.clear();
    std::string().swap(pending_);
    finished_ = true;
    if (streaming_) {
        sse_frame(out, "error", anthropic_stream_error(kTooLarge));
    } else {
        out += json::to_text(anthropic_stream_error(kTooLarge));
        status_override_ = kBrokenReplyStatus;
    }
}

void AnthropicReplyStream::whole_message(std::string& out) {
    finished_ = true;
    if (pending_.empty()) return;
    boost::system::error_code ec;
    const js::value body = js::parse(pending_, ec, js::storage_ptr(), strell_core::json::kBodyParseOptions);
    if (ec) {
        out += pending_;  // not JSON: the client gets it as the destination sent it
        return;
    }
    const js::object* top = body.if_object();
    if (top == nullptr || !top->contains("choices")) {
        // A provider's error body (or anything else without an answer) under
        // a success status: an Anthropic error, never an empty message.
        status_override_ = kBrokenReplyStatus;
        // Tried in order: an error form this helper recognises, a body that already is an
        // Anthropic error and passes unchanged, then the general message.
        if (auto error = anthropic_error_from_upstream(kBrokenReplyStatus, body)) {
            out += json::to_text(*error);
        } else if (const js::string* type = text_member(body, "type"); type && *type == "error") {
            out += pending_;
        } else {
            out += json::to_text(anthropic_error_body(kBrokenReplyStatus, kNoChoices));
        }
        return;
    }

    const js::value* choice = nullptr;
    if (const js::array* choices = top->at("choices").if_array(); choices && !choices->empty())
        choice = &choices->front();
    const js::value* message = choice ? member(*choice, "message") : nullptr;

    js::array content;
    if (message) {
        if (const js::string* text = text_member(*message, "content"); text && !text->empty()) {
            js::object block;
            block.emplace("type", "text");
            block.emplace("text", *text);
            content.emplace_back(std::move(block));
        }
        if (const js::value* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
            for (const js::value& call : calls->get_array()) {
                const js::string* given = text_member(call, "id");
                // Settled once, because the stored extra content and the block must carry the same
                // id.
                const std::string id = given ? std::string(view(*given)) : state_->new_tool_use_id();
                if (const js::value* extra = member(call, "extra_content")) remember_tool_call_extra_content(id, *extra);
                const js::value* function = member(call, "function");
                const js::value* name = function ? member(*function, "name") : nullptr;
                const js::value* args = function ? member(*function, "arguments") : nullptr;
                // The chat format carries arguments as JSON text, the Anthropic one as a value:
                // the string {"city":"Oslo"} is parsed into that object. Missing arguments, or
                // text that does not parse, leave the empty object.
                js::value input = js::object();
                if (args && args->is_string()) {
                    boost::system::error_code args_ec;
                    js::value parsed = js::parse(args->get_string(), args_ec, js::storage_ptr(),
                                                 strell_core::json::kBodyParseOptions);
                    if (!args_ec) input = std::move(parsed);
                } else if (args && args->is_object()) {
                    input = *args;
                }
                js::object block;
                block.emplace("type", "tool_use");
                block.emplace("id", id);
                block.emplace("name", name ? *name : js::value(nullptr));
                block.emplace("input", std::move(input));
                content.emplace_back(std::move(block));
            }
        }
    }

    std::optional<std::string_view> finish;
    if (choice)
        if (const js::string* reason = text_member(*choice, "finish_reason")) finish = view(*reason);
    ChatUsage counts;
    if (const js::value* usage = top->if_contains("usage")) counts = read_chat_usage(*usage);
    const std::uint64_t input_tokens = counts.prompt_tokens.value_or(0);
    const std::uint64_t output_tokens = counts.completion_tokens.value_or(0);

    js::object result;
    const js::string* id = text_member(body, "id");
    result.emplace("id", id ? "msg_" + std::string(view(*id)) : std::string(kDefaultMessageId));
    result.emplace("type", "message");
    result.emplace("role", "assistant");
    result.emplace("model", model_);
    result.emplace("content", std::move(content));
    result.emplace("stop_reason", anthropic_stop_reason(finish));
    result.emplace("stop_sequence", nullptr);
    js::object usage;
    usage.emplace("input_tokens", input_tokens);
    usage.emplace("output_tokens", output_tokens);
    result.emplace("usage", std::move(usage));
    out += json::to_text(result);
}

}  // namespace strell_core::serve::anthropic
