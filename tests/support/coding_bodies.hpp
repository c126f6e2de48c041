/*
 * Builds JSON request text by plain concatenation, without a JSON library, so each piece must
 * already be valid where it is put. `coding_tool_body` writes a fixed head of prompt and tool
 * definitions, repeats one turn of question, tool call and tool result until the size is close,
 * and closes with a last user message. Its filler depends on the arguments alone, so the same call
 * gives the same bytes. `many_values` is separate and repeats one value in an array.
 */
#pragma once
// Request bodies as coding tools send them, of about a given size: a system
// prompt, tool definitions with JSON schemas, and a conversation of text,
// tool calls and tool results (source code, with its quotes and line ends
// escaped), in each of the three APIs the gateway takes; and bodies of many
// tiny values, which build far more than their size.

#include <cstddef>
#include <string>
#include <string_view>

namespace strell_test_support {

enum class CodingApi { Chat, Messages, Responses };

namespace coding_bodies_detail {

// Adds whole words until `n` is reached, so the result can run past `n` by up to eight characters,
// the longest word being nine with its blank. No word holds a quote or backslash, which is why
// callers put the text between quotes unescaped.
inline std::string prose(std::size_t n, unsigned seed) {
    static constexpr std::string_view kWords[] = {"the ", "function ", "returns ", "a ", "value ", "when ", "called ",
                                                   "with ", "its ", "file ", "path, ", "and ", "tests ", "pass. "};
    std::string out;
    for (unsigned i = seed; out.size() < n; ++i) out += kWords[(i * 7 + seed) % std::size(kWords)];
    return out;
}

// A source file as a JSON string's inside.
inline std::string code(std::size_t n, unsigned seed) {
    // `n` counts the escaped form, in which a quote and a line end take two characters each. The
    // caller seeds with turn * 100 and asks for 4000, which keeps the names of different turns
    // apart: turn 0 ends at value_91 and turn 1 starts at value_100.
    std::string out;
    for (unsigned i = 0; out.size() < n; ++i)
        out += "    if (value_" + std::to_string(seed + i) + " > limit) return \\\"over\\\";\\n";
    return out;
}

inline std::string tool_schema(unsigned i) {
    return R"({"type":"object","properties":{"file_path":{"type":"string","description":"The absolute path to the file )" +
           std::to_string(i) +
           R"("},"offset":{"type":"number","description":"The line to start at"},"limit":{"type":"number","description":"How many lines to read"}},"required":["file_path"],"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"})";
}

}  // namespace coding_bodies_detail

// A conversation of about `bytes` in the API's shape, ending with the user.
inline std::string coding_tool_body(CodingApi api, std::size_t bytes) {
    namespace d = coding_bodies_detail;
    const bool chat = api == CodingApi::Chat, messages = api == CodingApi::Messages;
    std::string out = R"({"model":"m","stream":true,)";
    // The prompt has a different place in each API: a `system` list here, `instructions` for
    // Responses, and for Chat a first message, which is added once the message list is open.
    if (messages) out += R"("max_tokens":32000,"system":[{"type":"text","text":")" + d::prose(12'000, 1) + R"("}],)";
    if (api == CodingApi::Responses) out += R"("instructions":")" + d::prose(12'000, 1) + R"(",)";
    out += R"("tools":[)";
    for (unsigned i = 0; i < 20; ++i) {
        if (i) out += ",";
        const std::string name = "\"Tool" + std::to_string(i) + "\"", about = "\"" + d::prose(300, i) + "\"";
        if (messages) out += R"({"name":)" + name + R"(,"description":)" + about + R"(,"input_schema":)" + d::tool_schema(i) + "}";
        else if (chat) out += R"({"type":"function","function":{"name":)" + name + R"(,"description":)" + about + R"(,"parameters":)" + d::tool_schema(i) + "}}";
        else out += R"({"type":"function","name":)" + name + R"(,"description":)" + about + R"(,"parameters":)" + d::tool_schema(i) + "}";
    }
    out += messages || chat ? R"(],"messages":[)" : R"(],"input":[)";
    if (chat) out += R"({"role":"system","content":")" + d::prose(12'000, 1) + R"("},)";
    for (unsigned turn = 0;; ++turn) {
        const std::string id = "\"call_" + std::to_string(turn) + "\"";
        const std::string ask = "\"" + d::prose(200, turn) + "\"", said = "\"" + d::prose(300, turn + 3) + "\"";
        const std::string args = R"({"file_path":"/home/user/project/src/file_)" + std::to_string(turn) + R"(.cpp"})";
        const std::string result = "\"" + d::code(4000, turn * 100) + "\"";
        if (messages) {
            out += R"({"role":"user","content":[{"type":"text","text":)" + ask + R"(}]},{"role":"assistant","content":[{"type":"text","text":)" +
                   said + R"(},{"type":"tool_use","id":)" + id + R"(,"name":"Tool0","input":)" + args +
                   R"(}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":)" + id + R"(,"content":)" + result + "}]}";
        } else if (chat) {
            // The arguments are a string that holds JSON here, so their quotes need escaping once
            // more; Messages takes the same text as an object.
            std::string quoted_args;
            for (char c : args) quoted_args += c == '"' ? std::string("\\\"") : std::string(1, c);
            out += R"({"role":"user","content":)" + ask + R"(},{"role":"assistant","content":)" + said +
                   R"(,"tool_calls":[{"id":)" + id + R"(,"type":"function","function":{"name":"Tool0","arguments":")" +
                   quoted_args + R"("}}]},{"role":"tool","tool_call_id":)" + id + R"(,"content":)" + result + "}";
        } else {
            std::string quoted_args;
            for (char c : args) quoted_args += c == '"' ? std::string("\\\"") : std::string(1, c);
            out += R"({"role":"user","content":)" + ask + R"(},{"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
                   said + R"(}]},{"type":"function_call","call_id":)" + id + R"(,"name":"Tool0","arguments":")" +
                   quoted_args + R"("},{"type":"function_call_output","call_id":)" + id + R"(,"output":)" + result + "}";
        }
        // Tested after a turn is written, so there is at least one however small `bytes` is. A
        // turn is a little under 5000 bytes, mostly its 4000 of code, and another is added only
        // while that much room is left.
        if (out.size() + 5000 >= bytes) break;
        out += ",";
    }
    out += R"(,{"role":"user","content":"go on"}]})";
    return out;
}

// `[v,v,v,…]` of at most `bytes`.
inline std::string many_values(std::string_view value, std::size_t bytes) {
    std::string out = "[";
    out.reserve(bytes);
    // The 2 is for the comma and the closing bracket. With value "1" and 6 bytes the array stops
    // at [1,1], since a third value would need 7.
    while (out.size() + value.size() + 2 <= bytes) {
        if (out.size() > 1) out += ',';
        out += value;
    }
    out += ']';
    return out;
}

}  // namespace strell_test_support
