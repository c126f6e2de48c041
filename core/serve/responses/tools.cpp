/*
 * Turns the tools of a request into chat functions and records, in the same step, which tool each
 * chat name stands for. The list is walked twice, first for the names listed at the top level and
 * then to convert, so a grouped tool gives way even to a plain tool that comes after it. Names
 * depend only on the list and its order, so the request translation and the reply's summary arrive
 * at the same map from the same body.
 */
#include "core/serve/responses/tools.hpp"

#include "core/serve/responses/read.hpp"

namespace strell_core::serve::responses {

namespace {

// Custom tools take free text; the chat side gets it as one string argument.
boost::json::object custom_tool_parameters() {
    boost::json::object input;
    input["type"] = "string";
    input["description"] = "The tool's input, as text.";
    boost::json::object properties;
    properties["input"] = std::move(input);
    boost::json::object schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = boost::json::array{"input"};
    return schema;
}

}  // namespace

boost::json::object default_function_parameters() {
    boost::json::object schema;
    schema["type"] = "object";
    schema["properties"] = boost::json::object();
    return schema;
}

// Names count whatever the tool's type, so a named tool that is not converted still reserves its
// name.
PlainToolNames plain_tool_names(const boost::json::array& tools) {
    PlainToolNames names;
    for (const auto& tool : tools) {
        if (has_type(tool, "namespace")) continue;
        if (auto name = text_member(tool, "name")) names.emplace(*name);
    }
    return names;
}

void responses_tool_to_function(ConvertedTools& converted, const boost::json::value& tool,
                                std::optional<std::string_view> space, const PlainToolNames& plain) {
    auto type = text_member(tool, "type");
    if (!type || (*type != "function" && *type != "custom")) return;
    const bool custom = *type == "custom";
    auto name = filled_text_member(&tool, "name");
    if (!name) return;

    auto& names = converted.names;
    std::string base(*name);
    // `plain` covers top-level tools not reached yet, `names` those already given out. With a
    // plain "search" in the list, "search" of "web" becomes "web__search".
    if (space && (plain.contains(*name) || names.contains(*name))) base = std::string(*space) + "__" + base;
    std::string chat_name = base;
    // Repeats are numbered from 2: three plain tools "run" become "run", "run_2" and "run_3".
    for (unsigned n = 2; names.contains(chat_name); ++n) chat_name = base + "_" + std::to_string(n);

    std::string description(text_member(tool, "description").value_or(""));
    boost::json::object parameters;
    if (custom) {
        const auto* format = member(tool, "format");
        auto definition = text_member(format, "definition");
        // The function's schema has room for one string only, so the grammar is told in the
        // description.
        if (format && has_type(*format, "grammar") && definition) {
            description += "\n\nThe input follows this ";
            description += text_member(format, "syntax").value_or("grammar");
            description += ":\n";
            description += *definition;
        }
        parameters = custom_tool_parameters();
    } else {
        const auto* given = member(tool, "parameters");
        parameters = given && given->is_object() ? given->get_object() : default_function_parameters();
    }

    boost::json::object function;
    function["name"] = chat_name;
    function["description"] = std::move(description);
    function["parameters"] = std::move(parameters);
    boost::json::object chat_tool;
    chat_tool["type"] = "function";
    chat_tool["function"] = std::move(function);
    converted.functions.push_back(std::move(chat_tool));

    // The namespace is kept even when the chat name has no prefix, because lookups compare it. The
    // loop above left `chat_name` free, so the emplace always inserts.
    ToolNameEntry entry{std::string(*name), space ? std::optional<std::string>(*space) : std::nullopt, custom};
    names.emplace(std::move(chat_name), std::move(entry));
}

ConvertedTools responses_tools_to_functions(const boost::json::value* tools) {
    ConvertedTools converted;
    if (!tools || !tools->is_array()) return converted;
    const auto& list = tools->get_array();
    const PlainToolNames plain = plain_tool_names(list);
    for (const auto& tool : list) {
        if (!has_type(tool, "namespace")) {
            responses_tool_to_function(converted, tool, std::nullopt, plain);
            continue;
        }
        const auto* inner = member(tool, "tools");
        if (!inner || !inner->is_array()) continue;
        // A group without a text name still has its tools converted, with no namespace recorded.
        auto space = text_member(tool, "name");
        for (const auto& grouped : inner->get_array()) responses_tool_to_function(converted, grouped, space, plain);
    }
    return converted;
}

std::string chat_function_name(const ToolNameMap& names, std::string_view name,
                               std::optional<std::string_view> space) {
    // The map is sorted by chat name, so among tools with equal name and namespace the first in
    // that order wins, such as "run" before "run_2".
    for (const auto& [chat_name, entry] : names) {
        if (entry.name != name) continue;
        if (space ? (entry.space && *entry.space == *space) : !entry.space) return chat_name;
    }
    return std::string(name);
}

RequestToolSummary request_tool_summary(const boost::json::value* body) {
    RequestToolSummary summary;
    if (!body || !body->is_object()) return summary;
    summary.model = std::string(text_member(*body, "model").value_or(""));
    // Runs the whole conversion and keeps only the map, so any change to the naming reaches
    // requests and replies alike.
    summary.names = responses_tools_to_functions(member(*body, "tools")).names;
    return summary;
}

}  // namespace strell_core::serve::responses
