/*
 * Rewrites Messages requests in two separate ways, each leaving the given body untouched and
 * returning a new object. anthropic_to_chat_request() builds a chat-completions request from
 * nothing, so a member it does not name is not passed on; thinking_to_reasoning() keeps the
 * Anthropic form and changes just the reasoning settings. The conversation goes through
 * chat_messages(), which walks the turns in order and hands block lists to assistant_blocks() or
 * other_blocks(), both appending to one array. Input of the wrong shape is dropped, replaced by
 * null or given a default rather than reported.
 */
#include "core/serve/anthropic/request.hpp"

#include <utility>

#include "core/json/write.hpp"
#include "core/routing/providers.hpp"
#include "core/serve/anthropic/members.hpp"
#include "core/serve/extra_content.hpp"

namespace strell_core::serve::anthropic {

namespace {

namespace js = boost::json;

bool is_type(const js::value& v, std::string_view type) {
    const js::string* t = text_member(v, "type");
    return t && *t == type;
}

js::value copy_or_null(const js::value* v) { return v ? *v : js::value(nullptr); }

js::object text_message(std::string_view role, std::string content) {
    js::object m;
    m.emplace("role", role);
    m.emplace("content", std::move(content));
    return m;
}

// One effort name as it stands in output_config, with the reasoning_effort sent to a chat provider
// and the budget_tokens that thinking_to_reasoning() sets.
struct Effort {
    std::string_view name;
    std::string_view cloud;
    std::int64_t local_budget;
};

// Five names share three cloud levels, so "xhigh" and "max" both send "high" and differ in the
// budget alone; the -1 is handed on unchanged.
constexpr Effort kEfforts[] = {
    {"low", "low", 1024}, {"medium", "medium", 4096}, {"high", "high", 16384},
    {"xhigh", "high", 32768}, {"max", "high", -1},
};

// Null for a missing, non-text or unknown effort, in which case the callers add no setting. The
// pointer leads into the static table and stays valid.
const Effort* effort_of(const js::object& body) {
    const js::value* config = body.if_contains("output_config");
    const js::string* effort = config ? text_member(*config, "effort") : nullptr;
    if (!effort) return nullptr;
    for (const Effort& e : kEfforts)
        if (*effort == e.name) return &e;
    return nullptr;
}

// The thinking setting's type when `thinking` is an object with a text type.
const js::string* thinking_type(const js::object& body) {
    const js::value* thinking = body.if_contains("thinking");
    return thinking ? text_member(*thinking, "type") : nullptr;
}

// Both limits belong to the lower level: 2048 is "low", 2049 and 16384 are "medium", 16385 is
// "high". A request without a budget arrives as 0 and gets "low".
std::string_view effort_for_budget(std::uint64_t budget) {
    if (budget <= 2048) return "low";
    if (budget <= 16384) return "medium";
    return "high";
}

// Folds a whole assistant turn into at most one message. Text blocks are joined with nothing
// between them, calls are gathered in one list, and their order relative to the text is lost.
// Other block types are skipped.
void assistant_blocks(const js::array& blocks, const routing::ProviderEntry& provider, js::array& messages) {
    std::string text;
    js::array calls;
    for (const js::value& block : blocks) {
        const js::string* type = text_member(block, "type");
        if (!type) continue;
        if (*type == "text") {
            if (const js::string* t = text_member(block, "text")) text.append(t->data(), t->size());
        } else if (*type == "tool_use") {
            const js::string* id = text_member(block, "id");
            const std::string_view id_text = id ? std::string_view(id->data(), id->size()) : std::string_view();
            const js::value* input = member(block, "input");
            js::object function;
            function.emplace("name", copy_or_null(member(block, "name")));
            // Chat arguments are a string holding JSON, so the input object {"city":"Oslo"} is
            // written out as text; whole_message() does the reverse.
            function.emplace("arguments", input ? json::to_text(*input) : std::string("{}"));
            js::object call;
            call.emplace("id", id_text);
            call.emplace("type", "function");
            call.emplace("function", std::move(function));
            if (provider.extra_content) call.emplace("extra_content", tool_call_extra_content(id_text));
            calls.emplace_back(std::move(call));
        }
    }
    if (text.empty() && calls.empty()) return;
    js::object m;
    m.emplace("role", "assistant");
    m.emplace("content", text.empty() ? js::value(nullptr) : js::value(std::move(text)));
    if (!calls.empty()) m.emplace("tool_calls", std::move(calls));
    messages.emplace_back(std::move(m));
}

js::object text_part(js::value text) {
    js::object part;
    part.emplace("type", "text");
    part.emplace("text", std::move(text));
    return part;
}

// Tool results become tool messages at once, so they stand before the user
// message that carries the rest of the turn.
void other_blocks(const js::array& blocks, js::array& messages) {
    js::array parts;
    for (const js::value& block : blocks) {
        const js::string* type = text_member(block, "type");
        if (!type) continue;
        if (*type == "text") {
            parts.emplace_back(text_part(copy_or_null(member(block, "text"))));
        } else if (*type == "image") {
            if (auto part = anthropic_image_part(block)) parts.emplace_back(std::move(*part));
        } else if (*type == "document") {
            const js::value* source = member(block, "source");
            if (source && is_type(*source, "text"))
                if (const js::value* data = member(*source, "data")) parts.emplace_back(text_part(*data));
        } else if (*type == "tool_result") {
            const js::value* content = member(block, "content");
            std::string text = anthropic_content_text(content, "\n");
            const js::value* is_error = member(block, "is_error");
            // The tool message built here has no error flag, so the failure is told in the text:
            // "no such file" becomes "Error: no such file".
            if (is_error && is_error->is_bool() && is_error->get_bool()) text = "Error: " + text;
            js::object m;
            m.emplace("role", "tool");
            m.emplace("tool_call_id", copy_or_null(member(block, "tool_use_id")));
            m.emplace("content", std::move(text));
            messages.emplace_back(std::move(m));
            // The tool message carries text alone, so images inside a result move to the user
            // message that follows.
            if (content && content->is_array()) collect_image_parts(content->get_array(), parts);
        }
    }
    if (parts.empty()) return;
    // Parts that are all text collapse into one string, with "a" and "b" joined by a blank line; a
    // single image keeps the list form for all of them.
    bool all_text = true;
    for (const js::value& p : parts) all_text = all_text && is_type(p, "text");
    js::object m;
    m.emplace("role", "user");
    if (all_text) {
        const js::value list(std::move(parts));
        m.emplace("content", anthropic_content_text(&list, "\n\n"));
    } else {
        m.emplace("content", std::move(parts));
    }
    messages.emplace_back(std::move(m));
}

// The system text comes first, and is left out when empty. A turn without content is skipped, and
// one without a role counts as the user's. Plain text keeps its role as given, while a block list
// from any role but "assistant" is treated as user content.
js::array chat_messages(const js::object& body, const routing::ProviderEntry& provider) {
    js::array messages;
    if (const js::value* system = body.if_contains("system")) {
        std::string text = anthropic_content_text(system, "\n\n");
        if (!text.empty()) messages.emplace_back(text_message("system", std::move(text)));
    }
    const js::value* list = body.if_contains("messages");
    if (!list || !list->is_array()) return messages;
    for (const js::value& element : list->get_array()) {
        if (!element.is_object()) continue;
        const js::string* role = text_member(element, "role");
        const std::string_view role_text = role ? std::string_view(role->data(), role->size()) : "user";
        const js::value* content = member(element, "content");
        if (!content) continue;
        if (const js::string* text = content->if_string())
            messages.emplace_back(text_message(role_text, std::string(text->data(), text->size())));
        else if (content->is_array() && role_text == "assistant")
            assistant_blocks(content->get_array(), provider, messages);
        else if (content->is_array())
            other_blocks(content->get_array(), messages);
    }
    return messages;
}

// Nothing is returned for an unknown type or a "tool" choice without a name, and the request then
// carries no tool_choice. "any", meaning some tool must be called, is "required" in the chat
// format.
std::optional<js::value> chat_tool_choice(const js::value& choice) {
    const js::string* type = text_member(choice, "type");
    if (!type) return std::nullopt;
    if (*type == "auto") return js::value("auto");
    if (*type == "any") return js::value("required");
    if (*type == "none") return js::value("none");
    if (*type == "tool") {
        const js::value* name = member(choice, "name");
        if (!name) return std::nullopt;
        js::object function;
        function.emplace("name", *name);
        js::object named;
        named.emplace("type", "function");
        named.emplace("function", std::move(function));
        return js::value(std::move(named));
    }
    return std::nullopt;
}

void copy_member(const js::object& from, std::string_view name, js::object& to, std::string_view as) {
    if (const js::value* v = from.if_contains(name)) to.emplace(as, *v);
}

}  // namespace

// Takes plain text as it is and picks the text blocks out of a list. The separator goes between
// the texts used, not between elements: "a", an image and "b" joined by a comma would give "a,b".
std::string anthropic_content_text(const boost::json::value* value, std::string_view separator) {
    if (value == nullptr) return {};
    if (const js::string* text = value->if_string()) return std::string(text->data(), text->size());
    std::string out;
    if (const js::array* list = value->if_array()) {
        bool first = true;
        for (const js::value& element : *list) {
            if (!is_type(element, "text")) continue;
            const js::string* text = text_member(element, "text");
            if (!text) continue;
            if (!first) out += separator;
            out.append(text->data(), text->size());
            first = false;
        }
    }
    return out;
}

// Inline data becomes a data URL: media type image/png with data QUJD gives
// data:image/png;base64,QUJD. The base64 text is not checked. A source of another type, or one
// lacking a needed member, yields nothing, and the callers drop the image.
std::optional<boost::json::object> anthropic_image_part(const boost::json::value& block) {
    const js::value* source = member(block, "source");
    const js::string* type = source ? text_member(*source, "type") : nullptr;
    if (!type) return std::nullopt;
    std::string url;
    if (*type == "url") {
        const js::string* u = text_member(*source, "url");
        if (!u) return std::nullopt;
        url.assign(u->data(), u->size());
    } else if (*type == "base64") {
        const js::string* media = text_member(*source, "media_type");
        const js::string* data = text_member(*source, "data");
        if (!media || !data) return std::nullopt;
        url = "data:" + std::string(media->data(), media->size()) + ";base64," + std::string(data->data(), data->size());
    } else {
        return std::nullopt;
    }
    js::object image;
    image.emplace("url", std::move(url));
    js::object part;
    part.emplace("type", "image_url");
    part.emplace("image_url", std::move(image));
    return part;
}

void collect_image_parts(const boost::json::array& blocks, boost::json::array& parts) {
    for (const js::value& block : blocks)
        if (is_type(block, "image"))
            if (auto part = anthropic_image_part(block)) parts.emplace_back(std::move(*part));
}

std::optional<boost::json::object> anthropic_tool_to_function(const boost::json::value& tool) {
    const js::value* schema = member(tool, "input_schema");
    if (!schema) return std::nullopt;  // server tools have none
    js::object function;
    function.emplace("name", copy_or_null(member(tool, "name")));
    function.emplace("parameters", *schema);
    if (const js::value* description = member(tool, "description")) function.emplace("description", *description);
    js::object converted;
    converted.emplace("type", "function");
    converted.emplace("function", std::move(function));
    return converted;
}

boost::json::array anthropic_tools_to_functions(const boost::json::value* tools) {
    js::array out;
    if (tools == nullptr || !tools->is_array()) return out;
    for (const js::value& tool : tools->get_array())
        if (auto f = anthropic_tool_to_function(tool)) out.emplace_back(std::move(*f));
    return out;
}

boost::json::object anthropic_to_chat_request(const boost::json::object& body, const routing::ProviderEntry& provider) {
    js::object chat;
    copy_member(body, "model", chat, "model");
    chat.emplace("messages", chat_messages(body, provider));

    js::array tools = anthropic_tools_to_functions(body.if_contains("tools"));
    // Tool choice is considered only when at least one tool could be converted, so a request whose
    // tools all lack a schema sends neither member.
    if (!tools.empty()) {
        const js::value* choice = body.if_contains("tool_choice");
        if (choice && choice->is_object()) {
            if (auto mapped = chat_tool_choice(*choice)) chat.emplace("tool_choice", std::move(*mapped));
            const js::value* no_parallel = member(*choice, "disable_parallel_tool_use");
            if (no_parallel && no_parallel->is_bool() && no_parallel->get_bool()) chat.emplace("parallel_tool_calls", false);
        }
        chat.emplace("tools", std::move(tools));
    }

    copy_member(body, "max_tokens", chat, provider.max_token_field);
    copy_member(body, "temperature", chat, "temperature");
    copy_member(body, "top_p", chat, "top_p");
    copy_member(body, "stop_sequences", chat, "stop");
    const js::value* stream = body.if_contains("stream");
    if (stream && stream->is_bool() && stream->get_bool()) {
        chat.emplace("stream", true);
        // Without this option a provider may send no counts, and the translated stream would then
        // report zero tokens.
        if (provider.stream_usage) {
            js::object options;
            options.emplace("include_usage", true);
            chat.emplace("stream_options", std::move(options));
        }
    }

    const js::string* thinking = thinking_type(body);
    if (thinking && *thinking == "enabled") {
        if (provider.default_effort) {
            const js::value* budget = member(body.at("thinking"), "budget_tokens");
            chat.emplace("reasoning_effort", effort_for_budget(json_count(budget).value_or(0)));
        }
    } else if (thinking && *thinking == "disabled") {
        js::object kwargs;
        kwargs.emplace("enable_thinking", false);
        chat.emplace("chat_template_kwargs", std::move(kwargs));
    } else if (provider.default_effort) {
        // Reached when thinking is absent or of another type, so an explicit "enabled" or
        // "disabled" wins over output_config.
        if (const Effort* e = effort_of(body)) chat.emplace("reasoning_effort", e->cloud);
    }
    return chat;
}

// Returns a changed copy, or nothing when thinking is already enabled, no known effort is given,
// or chat_template_kwargs cannot take the switch. Copies are made in default storage, so the
// result does not depend on the memory behind `body`.
std::optional<boost::json::object> thinking_to_reasoning(const boost::json::object& body) {
    const js::string* thinking = thinking_type(body);
    if (thinking && *thinking == "enabled") return std::nullopt;
    if (thinking && *thinking == "disabled") {
        js::object copy(body, js::storage_ptr());
        // Indexing inserts null when the member is missing, so the original is asked whether the
        // null was the client's own. A newly inserted one becomes an object; one that was sent as
        // null, or as another type, gives no result.
        js::value& kwargs = copy["chat_template_kwargs"];
        if (kwargs.is_null() && !body.contains("chat_template_kwargs")) kwargs = js::object();
        if (!kwargs.is_object()) return std::nullopt;
        kwargs.get_object()["enable_thinking"] = false;
        return copy;
    }
    const Effort* e = effort_of(body);
    if (!e) return std::nullopt;
    js::object copy(body, js::storage_ptr());
    js::object budget;
    budget.emplace("type", "enabled");
    budget.emplace("budget_tokens", e->local_budget);
    // Replaces any earlier thinking member whole: effort "medium" gives
    // {"type":"enabled","budget_tokens":4096}. The output_config member stays in the copy.
    copy["thinking"] = std::move(budget);
    return copy;
}

}  // namespace strell_core::serve::anthropic
