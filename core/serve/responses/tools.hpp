#pragma once
// The tools of a Responses request as chat-completions functions. Function
// tools keep their schema; custom (free-text) tools become functions of one
// string parameter `input`; the tools grouped under a namespace tool are
// listed one level up, renamed "{namespace}__{name}" where their plain name
// is taken. The name map remembers which Responses tool stands behind each
// chat function name, so calls already in the conversation and calls in the
// reply can be named the way the other side knows them.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace strell_core::serve::responses {

// The Responses tool behind one chat function name.
struct ToolNameEntry {
    std::string name;                  // the tool's own `name`
    std::optional<std::string> space;  // the `name` of the namespace tool that holds it
    bool custom = false;               // a custom tool: its function takes one string `input`
    friend bool operator==(const ToolNameEntry&, const ToolNameEntry&) = default;
};

// Chat function name -> the tool it was given to.
using ToolNameMap = std::map<std::string, ToolNameEntry, std::less<>>;

// Names of the tools listed directly in `tools` (not inside a namespace).
using PlainToolNames = std::set<std::string, std::less<>>;

struct ConvertedTools {
    boost::json::array functions;  // chat tools, in the order the tools were met
    ToolNameMap names;
};

// Converts the request's `tools` member (absent, or of any JSON type).
ConvertedTools responses_tools_to_functions(const boost::json::value* tools);

// Appends one tool to `converted`, or nothing for a tool that has no chat
// form (built-in tools, nameless tools, a namespace inside a namespace).
void responses_tool_to_function(ConvertedTools& converted, const boost::json::value& tool,
                                std::optional<std::string_view> space, const PlainToolNames& plain);

PlainToolNames plain_tool_names(const boost::json::array& tools);

// The chat function name given to the tool `name` of namespace `space` (no
// namespace matches only tools without one); `name` itself when no tool
// matches.
std::string chat_function_name(const ToolNameMap& names, std::string_view name,
                               std::optional<std::string_view> space);

// {"type":"object","properties":{}}
boost::json::object default_function_parameters();

// What the reply translation needs of a Responses request: the model the
// client asked for and the tool-name map.
struct RequestToolSummary {
    std::string model;  // the body's `model` when it is a text, else empty
    ToolNameMap names;
};

// `body` may be absent or of any JSON type.
RequestToolSummary request_tool_summary(const boost::json::value* body);

}  // namespace strell_core::serve::responses
