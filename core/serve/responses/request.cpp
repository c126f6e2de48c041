/*
 * Builds the chat body member by member, so one that is missing or has no chat form is just left
 * out. Tools are converted first, because the name map this yields is needed both to translate the
 * conversation and to resolve the tool choice. The helpers answer nullopt for "no chat form". The
 * provider entry decides the name of the token limit, whether a stream asks for usage and whether
 * an effort is sent.
 */
#include "core/serve/responses/request.hpp"

#include <optional>
#include <variant>

#include "core/serve/responses/input.hpp"
#include "core/serve/responses/read.hpp"
#include "core/serve/responses/tools.hpp"

namespace strell_core::serve::responses {

namespace {

// The chat `tool_choice` for the Responses one, if it has a chat form.
std::optional<boost::json::value> chat_tool_choice(const boost::json::value* choice, const ToolNameMap& names) {
    if (!choice) return std::nullopt;
    if (choice->is_string()) {
        std::string_view mode = choice->get_string();
        // Any other mode text is dropped, not forwarded.
        if (mode == "auto" || mode == "none" || mode == "required") return *choice;
        return std::nullopt;
    }
    // A choice of a custom tool becomes a function choice too: on the chat
    // side every tool is a function.
    auto name = text_member(*choice, "name");
    if (!name) return std::nullopt;
    boost::json::object function;
    // The choice has to use the name the tool is listed under: "search" of namespace "web" may
    // stand in the list as "web__search".
    function["name"] = chat_function_name(names, *name, text_member(*choice, "namespace"));
    boost::json::object chat;
    chat["type"] = "function";
    chat["function"] = std::move(function);
    return chat;
}

// Responses keeps name, schema and strict directly in `format`, while chat nests them under
// `json_schema`. Other types, such as "text", give no member.
std::optional<boost::json::object> chat_response_format(const boost::json::value* text) {
    const auto* format = member(text, "format");
    auto type = text_member(format, "type");
    if (!type) return std::nullopt;
    boost::json::object chat;
    if (*type == "json_object") {
        chat["type"] = "json_object";
        return chat;
    }
    if (*type != "json_schema") return std::nullopt;
    boost::json::object schema;
    const auto* name = member(format, "name");
    // Name and schema are filled in when absent, but `strict` below is copied only if given.
    schema["name"] = name ? *name : boost::json::value("output");
    const auto* body = member(format, "schema");
    schema["schema"] = body ? *body : boost::json::value(boost::json::object_kind);
    if (const auto* strict = member(format, "strict")) schema["strict"] = *strict;
    chat["type"] = "json_schema";
    chat["json_schema"] = std::move(schema);
    return chat;
}

// The provider's effort for the request's, for providers that take one.
std::optional<std::string_view> chat_reasoning_effort(const boost::json::value* reasoning,
                                                      const routing::ProviderEntry& provider) {
    auto effort = text_member(reasoning, "effort");
    // A provider without a default effort gets no effort at all, not even "high".
    if (!provider.default_effort || !effort) return std::nullopt;
    if (*effort == "low" || *effort == "medium" || *effort == "high") return *effort;
    // "high" is the strongest level passed on, and levels under "low" become the provider's
    // default.
    if (*effort == "xhigh") return "high";
    if (*effort == "none" || *effort == "minimal") return *provider.default_effort;
    return std::nullopt;
}

}  // namespace

boost::json::object responses_to_chat_request(const boost::json::object& body,
                                              const routing::ProviderEntry& provider) {
    ConvertedTools tools = responses_tools_to_functions(body.if_contains("tools"));
    boost::json::object chat;
    if (const auto* model = body.if_contains("model")) chat["model"] = *model;
    chat["messages"] = responses_input_to_messages(body, tools.names);
    // With no converted tool, as when the request lists only built-in ones, the choice and the
    // parallel flag go too, since they would refer to an absent list.
    if (!tools.functions.empty()) {
        if (auto choice = chat_tool_choice(body.if_contains("tool_choice"), tools.names))
            chat["tool_choice"] = std::move(*choice);
        const auto* parallel = body.if_contains("parallel_tool_calls");
        // Only an explicit false is written; true says no more than leaving it out.
        if (parallel && parallel->is_bool() && !parallel->get_bool()) chat["parallel_tool_calls"] = false;
        chat["tools"] = std::move(tools.functions);
    }
    if (const auto* limit = body.if_contains("max_output_tokens")) chat[provider.max_token_field] = *limit;
    if (const auto* temperature = body.if_contains("temperature")) chat["temperature"] = *temperature;
    if (const auto* top_p = body.if_contains("top_p")) chat["top_p"] = *top_p;
    if (auto format = chat_response_format(body.if_contains("text"))) chat["response_format"] = std::move(*format);
    const auto* stream = body.if_contains("stream");
    // `stream_options` is written only together with `stream`, and a `stream` that isn't the
    // boolean true counts as absent.
    if (stream && stream->is_bool() && stream->get_bool()) {
        chat["stream"] = true;
        if (provider.stream_usage) {
            boost::json::object options;
            options["include_usage"] = true;
            chat["stream_options"] = std::move(options);
        }
    }
    if (auto effort = chat_reasoning_effort(body.if_contains("reasoning"), provider))
        chat["reasoning_effort"] = *effort;
    return chat;
}

}  // namespace strell_core::serve::responses
