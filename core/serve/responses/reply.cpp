/*
 * Turns a chat-completions reply into a Responses reply, either as a stream of events or as one
 * JSON body. For an event stream, chunk() splits the bytes into lines, and each payload opens,
 * extends or closes output items, writing the matching events at once; otherwise the bytes gather
 * in pending_ until end() translates them together. Finished items are kept in output_slots_, from
 * which the response object is built. Two flags guard the order: closed_ means the closing output
 * has been decided on, ended_ that further input is ignored. After end() or error() nothing more
 * is written.
 */
#include "core/serve/responses/reply.hpp"


#include <limits>
#include <utility>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/platform/process.hpp"
#include "core/serve/responses/read.hpp"
#include "core/serve/usage.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve::responses {

namespace {

constexpr std::string_view kTooLarge = "the cloud reply was too large to translate";

// Tests before adding, as the sum itself could wrap round: with a one below the maximum and b = 2,
// a is greater than the maximum minus 2, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Providers use either name for the reasoning. An empty reasoning_content counts as absent, so the
// second name still gets its chance.
std::optional<std::string_view> chat_reasoning_text(const boost::json::value* delta) {
    if (auto text = filled_text_member(delta, "reasoning_content")) return text;
    return filled_text_member(delta, "reasoning");
}

// A reply cut short by the destination's token limit or its content filter
// leaves its unfinished tool calls out: their arguments may be cut too.
bool is_truncated(const std::optional<std::string>& finish_reason) {
    return finish_reason && (*finish_reason == "length" || *finish_reason == "content_filter");
}

// Arguments with nothing in them are an empty argument object.
std::string_view call_arguments(std::string_view arguments) {
    // The result is a view of the caller's text or of a literal, so the caller's text must outlive
    // it. Arguments that aren't blank come back untrimmed.
    return text::trim_unicode_space(arguments).empty() ? std::string_view("{}") : arguments;
}

boost::json::value summary_text_part(std::string_view text) {
    boost::json::value part(boost::json::object_kind);
    part.get_object()["type"] = "summary_text";
    part.get_object()["text"] = text;
    return part;
}

// Serves both the part events and the finished item, so the two show a part in the same shape.
boost::json::value output_text_part(std::string_view text) {
    boost::json::value part(boost::json::object_kind);
    auto& o = part.get_object();
    o["type"] = "output_text";
    o["text"] = text;
    o["annotations"] = boost::json::array();
    return part;
}

// A reasoning item; once finished, its summary holds the text.
boost::json::value reasoning_item(std::string_view id, std::optional<std::string_view> finished_text) {
    // None and an empty text differ: none leaves the summary an empty list, while "" puts in one
    // part with an empty text.
    boost::json::value item(boost::json::object_kind);
    auto& o = item.get_object();
    o["type"] = "reasoning";
    o["id"] = id;
    o["summary"] = boost::json::array();
    if (finished_text) o["summary"].get_array().push_back(summary_text_part(*finished_text));
    return item;
}

// A message item; once finished, its content holds the text.
boost::json::value message_item(std::string_view id, std::optional<std::string_view> finished_text) {
    boost::json::value item(boost::json::object_kind);
    auto& o = item.get_object();
    o["type"] = "message";
    o["id"] = id;
    o["role"] = "assistant";
    // The status follows from whether a finished text was given, so an item can't be marked
    // completed without its content part.
    o["status"] = finished_text ? "completed" : "in_progress";
    o["content"] = boost::json::array();
    if (finished_text) o["content"].get_array().push_back(output_text_part(*finished_text));
    return item;
}

// These four give the builders above the exact signatures that the function pointers in
// TextItemKind need; the optional parameter wouldn't fit there.
boost::json::value reasoning_output_item(std::string_view id, std::string_view text) { return reasoning_item(id, text); }
boost::json::value message_output_item(std::string_view id, std::string_view text) { return message_item(id, text); }
boost::json::value opening_reasoning_item(std::string_view id) { return reasoning_item(id, std::nullopt); }
boost::json::value opening_message_item(std::string_view id) { return message_item(id, std::nullopt); }

// The members every event about one part of an item starts with.
void item_part_members(json::Writer& w, std::string_view item_id, std::uint64_t output_index,
                       std::string_view part_key) {
    // Meant to be called inside emit_event, which has opened the object. The part's index is fixed
    // at 0 because an item here has a single part; only the name of that index differs between the
    // kinds.
    w.key("item_id");
    w.string(item_id);
    w.key("output_index");
    w.number(output_index);
    w.key(part_key);
    w.number(std::uint64_t{0});
}

}  // namespace

// Reasoning summaries and message text: items of one text part each.
struct ResponsesReplyStream::TextItemKind {
    // The two tables below fill these fields by position. Six of them are views in a row, so
    // swapping two would still compile and send events under the wrong name.
    std::string_view id_prefix;
    std::string_view index_key;
    std::string_view part_added_event;
    std::string_view delta_event;
    std::string_view text_done_event;
    std::string_view part_done_event;
    // Builds the item as it is announced, before it has any text.
    boost::json::value (*opening)(std::string_view id);
    // Builds the part, with an empty text when it is added and the whole text when it is done.
    boost::json::value (*part)(std::string_view text);
    // Builds the item as it goes into its done event and into output_slots_.
    boost::json::value (*finished)(std::string_view id, std::string_view text);
};

// add_text tells the kinds apart by the address of this object, so it must be passed by reference
// and not copied.
const ResponsesReplyStream::TextItemKind ResponsesReplyStream::kReasoningItem{
    "rs", "summary_index", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
    "response.reasoning_summary_text.done", "response.reasoning_summary_part.done", opening_reasoning_item,
    summary_text_part, reasoning_output_item};

const ResponsesReplyStream::TextItemKind ResponsesReplyStream::kMessageItem{
    "msg", "content_index", "response.content_part.added", "response.output_text.delta",
    "response.output_text.done", "response.content_part.done", opening_message_item,
    output_text_part, message_output_item};

std::string new_response_id() { return "resp_" + text::new_uuid_hex(); }

// Counts the provider left out become 0. A total it did give is passed on even if it isn't the
// sum; without one, 12 input and 5 output tokens give 17, and a sum too big to hold stays at the
// maximum.
boost::json::object responses_usage(const boost::json::value& chat) {
    const ChatUsage counts = read_chat_usage(chat);
    const std::uint64_t input = counts.prompt_tokens.value_or(0);
    const std::uint64_t output = counts.completion_tokens.value_or(0);
    boost::json::object usage;
    usage["input_tokens"] = input;
    boost::json::object input_details;
    input_details["cached_tokens"] = counts.cached_tokens.value_or(0);
    usage["input_tokens_details"] = std::move(input_details);
    usage["output_tokens"] = output;
    boost::json::object output_details;
    output_details["reasoning_tokens"] = counts.reasoning_tokens.value_or(0);
    usage["output_tokens_details"] = std::move(output_details);
    usage["total_tokens"] = counts.total_tokens.value_or(saturating_add(input, output));
    return usage;
}

// The id source may be left empty, and then random ids are used; a caller that passes its own
// decides the ids of the items.
ResponsesReplyStream::ResponsesReplyStream(RequestToolSummary context, bool event_stream, std::string response_id,
                                           const runtime::Clock& clock, IdSource ids)
    : model_(std::move(context.model)),
      tool_map_(std::move(context.names)),
      ids_(ids ? std::move(ids) : IdSource(text::new_uuid_hex)),
      response_id_(std::move(response_id)),
      event_stream_(event_stream) {
    const std::int64_t now = clock.unix_seconds();
    // A clock set before 1970 gives a negative number, which the cast would turn into a huge one,
    // so it becomes 0.
    created_at_ = now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::string ResponsesReplyStream::new_item_id(std::string_view prefix) {
    std::string id(prefix);
    id += '_';
    id += ids_();
    return id;
}

// ---- input ----

void ResponsesReplyStream::chunk(std::string_view in, std::string& out) {
    if (ended_) return;
    if (closed_) {
        // Finished: the rest of the destination's reply is never read.
        ended_ = true;
        return;
    }
    // For an event stream this counts what lines_ still holds, not the whole reply; the text
    // gathered over many chunks is bounded by accept_text instead. Reaching the limit exactly is
    // allowed.
    const std::size_t waiting = event_stream_ ? lines_.held() : pending_.size();
    if (waiting + in.size() > kReplyTranslationLimit) {
        LOG_WARN(kTranslateTarget, "cloud reply too large to translate; cut short");
        lines_.clear();
        // Swapping with an empty string gives the memory back, where clear() would usually keep
        // it.
        std::string().swap(pending_);
        out += fail_reply(kTooLarge);
        // Only a whole reply needs another status; an event stream tells of the failure in its
        // response.failed event.
        if (!event_stream_) status_override_ = kBrokenReplyStatus;
    } else if (event_stream_) {
        lines_.feed(in, [&](std::string_view line) {
            take_line(line, out);
            // Stops the feed as soon as a line has finished or failed the reply, so lines after
            // "[DONE]" in the same chunk aren't translated.
            return !closed_;
        });
        if (closed_) lines_.clear();
    } else {
        pending_.append(in);
    }
    // Once this chunk has closed the reply, later calls of chunk() and end() return at once and
    // can't write a second ending.
    ended_ = closed_;
}

// A whole reply is translated here for the first time. An event stream still open is completed if
// some chunk gave a finish reason, and otherwise reported as failed, since nothing shows that the
// text was whole.
void ResponsesReplyStream::end(std::string& out) {
    if (ended_) return;
    ended_ = true;
    if (closed_) return;
    if (!event_stream_) {
        closed_ = true;
        translate_whole_reply(out);
    } else if (finish_reason_) {
        // Some providers end the stream without "[DONE]".
        finish_reply(out);
    } else {
        out += fail_reply("the cloud reply ended before it finished");
    }
}

// Returns true exactly when the reply is an event stream. For a whole reply nothing is written and
// the gathered bytes stay untranslated; for a stream not yet closed a response.failed event is
// added.
bool ResponsesReplyStream::error(std::string& out) {
    if (ended_) return event_stream_;
    ended_ = true;
    if (!event_stream_) return false;
    if (!closed_) out += fail_reply("the connection to the cloud provider broke during the reply");
    return true;
}

void ResponsesReplyStream::take_line(std::string_view raw, std::string& out) {
    // Lives outside the call so that a payload viewing it stays valid through the parsing below.
    std::string repaired;
    const std::optional<std::string_view> payload = data_payload(raw, repaired);
    if (!payload) return;
    if (*payload == "[DONE]") {
        finish_reply(out);
        return;
    }
    auto chunk = json::parse_value(*payload);
    // A payload that isn't valid JSON is skipped, and the stream goes on with the next line.
    if (chunk) translate_chunk(*chunk, out);
}

// ---- events ----

template <class Members>
void ResponsesReplyStream::emit_event(std::string& out, std::string_view type, Members&& members) {
    // The caller's members come first, then the type and the number. Because next_sequence_ is
    // raised here alone, an event written any other way would leave the numbering without it.
    json::Writer w;
    w.begin_object();
    members(w);
    w.key("type");
    w.string(type);
    w.key("sequence_number");
    w.number(next_sequence_++);
    w.end_object();
    out.append("event: ").append(type).append("\ndata: ").append(w.text()).append("\n\n");
}

void ResponsesReplyStream::emit_response_event(std::string& out, std::string_view type,
                                               const boost::json::value& response) {
    emit_event(out, type, [&](json::Writer& w) {
        w.key("response");
        w.value(response);
    });
}

// Has to run before the first other event. It can be called freely, as started_ makes later calls
// do nothing, and both events carry the response with no output yet.
void ResponsesReplyStream::emit_start_events(std::string& out) {
    if (started_) return;
    started_ = true;
    emit_response_event(out, "response.created", build_response_object("in_progress"));
    emit_response_event(out, "response.in_progress", build_response_object("in_progress"));
}

// Sets closed_ and returns the bytes, which the caller must append and then stop translating. A
// whole reply gets {"error":{"code":"server_error","message":...}}; a stream gets response.failed,
// preceded by the start events if this is the first thing sent.
std::string ResponsesReplyStream::fail_reply(std::string_view message) {
    closed_ = true;
    boost::json::value error(boost::json::object_kind);
    error.get_object()["code"] = "server_error";
    error.get_object()["message"] = message;
    std::string bytes;
    if (!event_stream_) {
        boost::json::value body(boost::json::object_kind);
        body.get_object()["error"] = std::move(error);
        return json::to_text(body);
    }
    // Items still open stay out of the failed response: they never finished.
    emit_start_events(bytes);
    boost::json::value response = build_response_object("failed");
    response.get_object()["error"] = std::move(error);
    emit_response_event(bytes, "response.failed", response);
    return bytes;
}

// Counts reasoning, message text and tool arguments together over the whole reply. Callers ask
// before storing a piece; on false the failure is already in out, so they must return without
// writing more. The capped sum can't wrap back under the limit.
bool ResponsesReplyStream::accept_text(std::size_t length, std::string& out) {
    text_bytes_ = saturating_add(text_bytes_, length);
    if (text_bytes_ <= kReplyTranslationLimit) return true;
    LOG_WARN(kTranslateTarget, "cloud reply too large to translate; cut short");
    out += fail_reply(kTooLarge);
    return false;
}

// ---- one chunk ----

void ResponsesReplyStream::translate_chunk(const boost::json::value& chunk, std::string& out) {
    const auto* object = chunk.if_object();
    if (!object) {
        // A payload that is JSON but no object carries nothing to translate, yet it still opens
        // the response.
        emit_start_events(out);
        return;
    }
    if (const auto* error = object->if_contains("error")) {
        out += fail_reply(text_member(*error, "message").value_or("the cloud provider failed"));
        return;
    }
    emit_start_events(out);
    // Read before the choices because the chunk with the usage often has an empty choices list. A
    // null usage, common in the other chunks, leaves the last real one in place.
    if (const auto* usage = object->if_contains("usage"); usage && usage->is_object()) usage_ = *usage;
    const auto* choices = object->if_contains("choices");
    if (!choices || !choices->is_array()) return;

    // Several choices feed one set of items: the client asked for one reply.
    for (const auto& element : choices->get_array()) {
        const auto* delta = member(element, "delta");
        // Reasoning goes before content, so a delta holding both yields a finished reasoning item
        // followed by a message item.
        if (auto reasoning = chat_reasoning_text(delta))
            if (!add_text(reasoning_, message_, kReasoningItem, *reasoning, out)) return;
        if (auto content = filled_text_member(delta, "content"))
            if (!add_text(message_, reasoning_, kMessageItem, *content, out)) return;

        const auto* calls = member(delta, "tool_calls");
        if (calls && calls->is_array()) {
            const auto& list = calls->get_array();
            for (std::size_t position = 0; position < list.size(); ++position)
                if (!add_tool_call_delta(list[position], position, out)) return;
        }

        // Only noted, not acted on: the usage may arrive in a later chunk, so the reply is
        // finished at "[DONE]" or at the end of the stream. A null reason reads as absent and
        // doesn't erase an earlier one.
        if (auto reason = text_member(element, "finish_reason")) finish_reason_ = std::string(*reason);
    }
}

// False when the reply has just failed.
bool ResponsesReplyStream::add_tool_call_delta(const boost::json::value& element, std::uint64_t position,
                                               std::string& out) {
    // The key ties later pieces to the call they continue. Without a usable index the place in the
    // list stands in, so two such calls in one delta get keys 0 and 1.
    const std::uint64_t key = json_count(member(element, "index")).value_or(position);
    const auto* function = member(element, "function");
    auto call = tool_calls_.find(key);
    if (call == tool_calls_.end()) {
        // Only the piece that opens a call names it; later ones add arguments.
        close_reasoning_item(out);
        // Ends the open text, so text arriving after the call starts a new item with a higher
        // index instead of growing the one before the call.
        close_message_item(out);
        PendingToolCall opened;
        // The place in the output is taken when the call opens, though the call is finished only
        // with the whole reply.
        opened.output_index = next_output_index_++;
        opened.item_id = new_item_id("fc");
        auto id = filled_text_member(&element, "id");
        // The client needs a call_id to send the tool's output back, so one is made up when the
        // provider gives none.
        opened.call_id = id ? std::string(*id) : new_item_id("call");
        opened.name = std::string(text_member(function, "name").value_or(""));
        boost::json::value item = tool_call_item(opened.item_id, opened.call_id, opened.name, "");
        // tool_call_item marks its items completed, so the status is corrected for the
        // announcement.
        item.get_object()["status"] = "in_progress";
        emit_event(out, "response.output_item.added", [&](json::Writer& w) {
            w.key("output_index");
            w.number(opened.output_index);
            w.key("item");
            w.value(item);
        });
        call = tool_calls_.emplace(key, std::move(opened)).first;
    }
    auto arguments = filled_text_member(function, "arguments");
    if (!arguments) return true;
    if (!accept_text(arguments->size(), out)) return false;
    PendingToolCall& pending = call->second;
    pending.arguments += *arguments;
    // A custom tool's input goes out whole when the reply finishes.
    auto entry = tool_map_.find(pending.name);
    // The pieces of a custom call are fragments of the {"input": ...} wrapping, which can be taken
    // off only when the arguments are complete.
    if (entry != tool_map_.end() && entry->second.custom) return true;
    emit_event(out, "response.function_call_arguments.delta", [&](json::Writer& w) {
        w.key("item_id");
        w.string(pending.item_id);
        w.key("output_index");
        w.number(pending.output_index);
        w.key("delta");
        w.string(*arguments);
    });
    return true;
}

// ---- closing items ----

void ResponsesReplyStream::close_reasoning_item(std::string& out) { close_text_item(reasoning_, kReasoningItem, out); }

void ResponsesReplyStream::close_message_item(std::string& out) { close_text_item(message_, kMessageItem, out); }

// Does nothing when no item is open, so callers needn't check. The done events repeat the full
// text, in the order text, part, item.
void ResponsesReplyStream::close_text_item(std::optional<OpenTextItem>& open, const TextItemKind& kind,
                                           std::string& out) {
    if (!open) return;
    OpenTextItem item = std::move(*open);
    // Moving the item out leaves the optional still holding a value; without the reset a second
    // close would send the done events again.
    open.reset();
    emit_event(out, kind.text_done_event, [&](json::Writer& w) {
        item_part_members(w, item.id, item.output_index, kind.index_key);
        w.key("text");
        w.string(item.text);
    });
    emit_event(out, kind.part_done_event, [&](json::Writer& w) {
        item_part_members(w, item.id, item.output_index, kind.index_key);
        w.key("part");
        w.value(kind.part(item.text));
    });
    finish_output_item(item.output_index, kind.finished(item.id, item.text), out);
}

// Opens an item of this kind unless one is open (closing the other kind
// first), then adds the text. False when the reply has just failed.
bool ResponsesReplyStream::add_text(std::optional<OpenTextItem>& open, std::optional<OpenTextItem>& other,
                                    const TextItemKind& kind, std::string_view text, std::string& out) {
    // Closing the other kind first keeps at most one text item open, so reasoning, content,
    // reasoning gives three items. Open tool calls aren't touched.
    if (!open) {
        close_text_item(other, &kind == &kReasoningItem ? kMessageItem : kReasoningItem, out);
        OpenTextItem item{new_item_id(kind.id_prefix), {}, next_output_index_++};
        emit_event(out, "response.output_item.added", [&](json::Writer& w) {
            w.key("output_index");
            w.number(item.output_index);
            w.key("item");
            w.value(kind.opening(item.id));
        });
        emit_event(out, kind.part_added_event, [&](json::Writer& w) {
            item_part_members(w, item.id, item.output_index, kind.index_key);
            w.key("part");
            w.value(kind.part(""));
        });
        open = std::move(item);
    }
    // If this fails, the item has been announced but gets no done events, and it stays out of the
    // failed response because its slot was not filled.
    if (!accept_text(text.size(), out)) return false;
    open->text += text;
    emit_event(out, kind.delta_event, [&](json::Writer& w) {
        item_part_members(w, open->id, open->output_index, kind.index_key);
        w.key("delta");
        w.string(text);
    });
    return true;
}

// The event is written before the item is moved into its slot, since the move empties it.
void ResponsesReplyStream::finish_output_item(std::uint64_t index, boost::json::value item, std::string& out) {
    emit_event(out, "response.output_item.done", [&](json::Writer& w) {
        w.key("output_index");
        w.number(index);
        w.key("item");
        w.value(item);
    });
    // Items may finish out of order. With a call at index 1 still open and a message at index 2
    // closing, the list grows to 3 and slot 1 stays null until the call is finished.
    if (output_slots_.size() <= index) output_slots_.resize(index + 1);
    output_slots_[index] = std::move(item);
}

// Closes the texts, then the calls, then sends the final event, whose response object is built
// from the filled slots. Any item finished after that event would be missing from it.
void ResponsesReplyStream::finish_reply(std::string& out) {
    if (closed_) return;
    emit_start_events(out);
    close_reasoning_item(out);
    close_message_item(out);
    auto calls = std::exchange(tool_calls_, {});
    const bool truncated = is_truncated(finish_reason_);
    if (!truncated) {
        for (auto& [key, call] : calls) {
            const std::string_view arguments = call_arguments(call.arguments);
            boost::json::value item = tool_call_item(call.item_id, call.call_id, call.name, arguments);
            // Custom calls skip this event; their input goes out in the item's done event.
            if (item.get_object().at("type") == "function_call") {
                emit_event(out, "response.function_call_arguments.done", [&](json::Writer& w) {
                    w.key("item_id");
                    w.string(call.item_id);
                    w.key("output_index");
                    w.number(call.output_index);
                    w.key("arguments");
                    w.string(arguments);
                });
            }
            finish_output_item(call.output_index, std::move(item), out);
        }
    }
    if (truncated) emit_response_event(out, "response.incomplete", build_response_object("incomplete"));
    else emit_response_event(out, "response.completed", build_response_object("completed"));
    closed_ = true;
}

// ---- objects ----

boost::json::value ResponsesReplyStream::tool_call_item(std::string_view item_id, std::string_view call_id,
                                                        std::string_view chat_name,
                                                        std::string_view arguments) const {
    // Looks up the name the chat side used to give the client its own tool name and namespace
    // back. A name that isn't in the map passes through as a plain function call.
    auto entry = tool_map_.find(chat_name);
    const ToolNameEntry* tool = entry == tool_map_.end() ? nullptr : &entry->second;
    boost::json::value item(boost::json::object_kind);
    auto& o = item.get_object();
    if (tool && tool->custom) {
        // The chat side was asked for {"input": text}; anything else is taken as the text itself.
        std::string_view input = arguments;
        // The input found may be a view into parsed, which therefore has to live until it is
        // copied into the item. {"input":"ls"} gives ls, while arguments of bare ls don't parse
        // and are used as they are.
        auto parsed = json::parse_value(arguments);
        std::optional<std::string_view> given = parsed ? text_member(*parsed, "input") : std::nullopt;
        if (given) input = *given;
        o["type"] = "custom_tool_call";
        o["id"] = item_id;
        o["status"] = "completed";
        o["call_id"] = call_id;
        o["name"] = tool->name;
        o["input"] = input;
        return item;
    }
    o["type"] = "function_call";
    o["id"] = item_id;
    o["status"] = "completed";
    o["call_id"] = call_id;
    o["name"] = tool ? std::string_view(tool->name) : chat_name;
    o["arguments"] = arguments;
    if (tool && tool->space) o["namespace"] = *tool->space;
    return item;
}

// A snapshot of the state at the time of the call, so the status passed in must fit what has been
// finished by then.
boost::json::value ResponsesReplyStream::build_response_object(std::string_view status) const {
    boost::json::value response(boost::json::object_kind);
    auto& o = response.get_object();
    o["id"] = response_id_;
    o["object"] = "response";
    o["created_at"] = created_at_;
    o["status"] = status;
    o["model"] = model_;
    boost::json::array output;
    // Null slots belong to items not finished, such as tool calls of a truncated reply. Skipping
    // them closes the gap: with slots 0 and 2 filled, the item of index 2 stands second in the
    // list.
    for (const auto& slot : output_slots_)
        if (!slot.is_null()) output.push_back(slot);
    o["output"] = std::move(output);
    if (status == "incomplete" && finish_reason_) {
        std::optional<std::string_view> reason;
        // A length stop is renamed for the client; content_filter keeps its name.
        if (*finish_reason_ == "length") reason = "max_output_tokens";
        else if (*finish_reason_ == "content_filter") reason = "content_filter";
        if (reason) {
            boost::json::object details;
            details["reason"] = *reason;
            o["incomplete_details"] = std::move(details);
        }
    }
    // Left out while in progress; a failed response still reports the usage seen so far.
    if (usage_ && status != "in_progress") o["usage"] = responses_usage(*usage_);
    return response;
}

// ---- a whole reply ----

void ResponsesReplyStream::translate_whole_reply(std::string& out) {
    std::string body = std::exchange(pending_, {});
    auto parsed = json::parse_value(body);
    if (!parsed || !parsed->is_object() || !parsed->get_object().contains("choices")) {
        // An error body of the destination, or none at all, passes as it came.
        out += body;
        return;
    }
    const auto& reply = *parsed;
    // Present for certain after the check above, but perhaps not a list. Then, or when the list is
    // empty, there is no choice and the output stays empty.
    const auto* choices = member(reply, "choices");
    const boost::json::value* choice =
        choices->is_array() && !choices->get_array().empty() ? &choices->get_array().front() : nullptr;
    const auto* message = member(choice, "message");

    // Without events no index has to be reserved, so the items are simply appended: reasoning,
    // message, then tool calls.
    if (auto reasoning = chat_reasoning_text(message))
        output_slots_.push_back(reasoning_output_item(new_item_id("rs"), *reasoning));
    if (auto content = filled_text_member(message, "content"))
        output_slots_.push_back(message_output_item(new_item_id("msg"), *content));
    if (auto reason = text_member(choice, "finish_reason")) finish_reason_ = std::string(*reason);
    const bool truncated = is_truncated(finish_reason_);
    const auto* calls = member(message, "tool_calls");
    if (!truncated && calls && calls->is_array()) {
        for (const auto& call : calls->get_array()) {
            std::string item_id = new_item_id("fc");
            auto id = text_member(call, "id");
            // A call without an id shares the id of its item.
            std::string call_id = id ? std::string(*id) : item_id;
            const auto* function = member(call, "function");
            output_slots_.push_back(tool_call_item(item_id, call_id, text_member(function, "name").value_or(""),
                                                   call_arguments(text_member(function, "arguments").value_or(""))));
        }
    }
    if (const auto* usage = member(reply, "usage"); usage && usage->is_object()) usage_ = *usage;
    // Comes last because the object reads the slots, the finish reason and the usage set above.
    out += json::to_text(build_response_object(truncated ? "incomplete" : "completed"));
}

}  // namespace strell_core::serve::responses
