// Responses requests as chat-completions requests: tools, the conversation,
// the other members, and requests that can't be translated at all.

#include "core/serve/forward/upstream.hpp"
#include "core/serve/responses/request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json/write.hpp"
#include "core/serve/forward/failed_reply.hpp"
#include "core/serve/responses/input.hpp"
#include "core/serve/responses/tools.hpp"

namespace {

namespace rs = strell_core::serve::responses;
namespace routing = strell_core::routing;

// Expected results are compared as compact text, not as JSON values, because two objects with the
// same members in another order would otherwise count as equal.
std::string text(const boost::json::value& v) { return strell_core::json::to_text(v); }

// The id must be one the provider table knows, as the result of the lookup is dereferenced
// straight away. The reference is to the table's own row, so its address can be kept in a route
// target.
const routing::ProviderEntry& row(std::string_view id) { return *routing::cloud_provider(id); }

// One request body and the exact chat request it turns into for a given provider.
struct RequestCase {
    const char* name;
    // The row decides what differs between providers: the name of the token limit, whether
    // stream_options is sent, and which reasoning efforts exist. For example, openai takes
    // max_completion_tokens where gemini takes max_tokens.
    const char* provider;
    // Must be a JSON object, since the test reads it with as_object, which throws on anything
    // else.
    const char* body;
    // Compact JSON without spaces, with members in the order the translation writes them. A member
    // left out here is a claim that it is not sent.
    const char* chat;
};

// The output order is fixed and does not depend on the input: model, messages, tool choice,
// parallel calls, tools, token limit, temperature, top_p, response format, stream and its options,
// effort. Members with no chat counterpart here, such as metadata, store and verbosity, are left
// out, while messages is present even when empty.
TEST(ResponsesRequest, TranslatesMembersInWireOrder) {
    // Efforts are fitted to the provider: for gemini xhigh comes down to high, minimal and none go
    // up to low, and the unknown max is dropped. Tool choice and parallel calls are sent only when
    // at least one function is left after translation. A parallel_tool_calls of false is passed
    // on, but true is left out. A temperature of null is copied as it is, whereas a stream that is
    // not a real true is dropped.
    const RequestCase cases[] = {
        {"model and text input only", "deepseek", R"({"model":"m","input":"hi"})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        {"no model", "deepseek", R"({"input":"hi","stream":false})", R"({"messages":[{"role":"user","content":"hi"}]})"},
        {"every member, given out of order", "gemini",
         R"({"stream":true,"reasoning":{"effort":"xhigh","summary":"auto"},)"
         R"("text":{"format":{"type":"json_schema","name":"n","schema":{"type":"object"},"strict":true,"description":"d"},"verbosity":"low"},)"
         R"("top_p":0.5,"temperature":null,"max_output_tokens":500,)"
         R"("tools":[{"type":"function","name":"get","parameters":{"type":"object","required":["a"]},"strict":true}],)"
         R"("parallel_tool_calls":false,"tool_choice":"required","input":"hi","model":"m","metadata":{"x":1},"store":true})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tool_choice":"required","parallel_tool_calls":false,)"
         R"("tools":[{"type":"function","function":{"name":"get","description":"","parameters":{"type":"object","required":["a"]}}}],)"
         R"("max_tokens":500,"temperature":null,"top_p":0.5,)"
         R"("response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":true}},)"
         R"("stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high"})"},
        {"built-in tools only: no tool members at all", "deepseek",
         R"({"input":"x","tools":[{"type":"web_search"},{"type":"namespace","name":"ns"}],"tool_choice":"required","parallel_tool_calls":false})",
         R"({"messages":[{"role":"user","content":"x"}]})"},
        {"tool choice modes are exact", "deepseek",
         R"({"tools":[{"type":"function","name":"f"}],"tool_choice":"Auto","parallel_tool_calls":true})",
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}}}}]})"},
        {"tool choice by name, custom tool included", "deepseek",
         R"({"tools":[{"type":"custom","name":"f"}],"tool_choice":{"type":"custom","name":"f"}})",
         R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}},"tools":[{"type":"function","function":{"name":"f","description":"",)"
         R"("parameters":{"type":"object","properties":{"input":{"type":"string","description":"The tool's input, as text."}},"required":["input"]}}}]})"},
        {"tool choice of a namespaced tool", "deepseek",
         R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"}]},{"type":"function","name":"x"}],)"
         R"("tool_choice":{"type":"function","name":"x","namespace":"ns"}})",
         R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"ns__x"}},"tools":[)"
         R"({"type":"function","function":{"name":"ns__x","description":"","parameters":{"type":"object","properties":{}}}},)"
         R"({"type":"function","function":{"name":"x","description":"","parameters":{"type":"object","properties":{}}}}]})"},
        {"tool choice naming no tool passes its name; the chat shape has no name", "deepseek",
         R"({"tools":[{"type":"function","name":"f","parameters":null}],"tool_choice":{"type":"function","name":"other"}})",
         R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"other"}},)"
         R"("tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}}}}]})"},
        {"chat-shaped tool choice is dropped", "deepseek",
         R"({"tools":[{"type":"function","name":"f","description":"d"}],"tool_choice":{"type":"function","function":{"name":"f"}}})",
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{}}}}]})"},
        {"token limit copied whatever its type, under the row's name", "openai", R"({"max_output_tokens":"500","temperature":1})",
         R"({"messages":[],"max_completion_tokens":"500","temperature":1})"},
        {"json schema without members", "deepseek", R"({"text":{"format":{"type":"json_schema"}}})",
         R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{}}}})"},
        {"json object", "deepseek", R"({"text":{"format":{"type":"json_object","name":"x"}}})",
         R"({"messages":[],"response_format":{"type":"json_object"}})"},
        {"plain text format", "deepseek", R"({"text":{"format":{"type":"text"}}})", R"({"messages":[]})"},
        {"stream without usage option", "mistral", R"({"stream":true})", R"({"messages":[],"stream":true})"},
        {"stream of another type", "deepseek", R"({"stream":"true"})", R"({"messages":[]})"},
        {"effort below the provider's floor", "gemini", R"({"reasoning":{"effort":"minimal"}})",
         R"({"messages":[],"reasoning_effort":"low"})"},
        {"effort none", "gemini", R"({"reasoning":{"effort":"none"}})", R"({"messages":[],"reasoning_effort":"low"})"},
        {"unknown effort", "gemini", R"({"reasoning":{"effort":"max"}})", R"({"messages":[]})"},
        {"provider without efforts", "deepseek", R"({"reasoning":{"effort":"medium"}})", R"({"messages":[]})"},
    };
    for (const auto& c : cases) {
        // All cases run in one loop, so the name is what tells a failed comparison apart from the
        // others.
        SCOPED_TRACE(c.name);
        // The parse result is a temporary; auto without a reference gives body an object of its
        // own that lasts through the call.
        auto body = boost::json::parse(c.body).as_object();
        // The same body can give different results for different rows, so both the body and the
        // row belong to the case.
        EXPECT_EQ(text(rs::responses_to_chat_request(body, row(c.provider))), c.chat);
    }
}

// A tool list, the names its functions get on the chat side, and the map that leads back from
// them.
struct ToolsCase {
    const char* name;
    // Any JSON value, not just a list: one case passes a single object, which must give no
    // functions instead of an error.
    const char* tools;
    const char* chat_names;  // the chat functions' names, comma-joined
    // Keyed by chat name. Each entry holds the client's name, the namespace or nothing, and true
    // for a custom tool, which is what a reply needs to restore the call.
    rs::ToolNameMap map;
};

// Names come out in list order, so the order of the functions is tested too. No functions give an
// empty string, and an entry without a function name makes at throw.
std::string function_names(const boost::json::array& functions) {
    std::string names;
    for (const auto& f : functions) {
        if (!names.empty()) names += ',';
        names += f.at("function").at("name").as_string();
    }
    return names;
}

// Chat functions live in one flat list, so each needs a unique name, while Responses tools may
// repeat names or sit in namespaces. The map keeps what the renaming would otherwise lose.
TEST(ResponsesTools, NamesAndMap) {
    using E = rs::ToolNameEntry;
    // A repeated name gets a number: f, f_2, f_3. A namespaced tool keeps its bare name unless a
    // plain tool or another namespaced one has it too; then the namespace goes in front, as in
    // ns__x. Plain names win even when they come later in the list, so they have to be gathered
    // before any name is given out. A built-in tool such as web_search takes part in that, though
    // it yields no function itself.
    const ToolsCase cases[] = {
        {"same name thrice", R"([{"type":"function","name":"f"},{"type":"custom","name":"f"},{"type":"function","name":"f"}])",
         "f,f_2,f_3", {{"f", E{"f", {}, false}}, {"f_2", E{"f", {}, true}}, {"f_3", E{"f", {}, false}}}},
        {"namespace before the plain tool it clashes with",
         R"([{"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"},{"type":"function","name":"x"}]},{"type":"function","name":"x"}])",
         "ns__x,ns__x_2,x", {{"ns__x", E{"x", "ns", false}}, {"ns__x_2", E{"x", "ns", false}}, {"x", E{"x", {}, false}}}},
        {"namespaced name nobody else has", R"([{"type":"namespace","name":"ns","tools":[{"type":"custom","name":"y"}]}])", "y",
         {{"y", E{"y", "ns", true}}}},
        {"namespace without a text name",
         R"([{"type":"namespace","name":3,"tools":[{"type":"function","name":"z"}]},{"type":"namespace","name":"ns","tools":[{"type":"function","name":"z"}]}])",
         "z,ns__z", {{"z", E{"z", {}, false}}, {"ns__z", E{"z", "ns", false}}}},
        {"a built-in tool's name counts as plain",
         R"([{"type":"namespace","name":"ns","tools":[{"type":"function","name":"web"}]},{"type":"web_search","name":"web"}])",
         "ns__web", {{"ns__web", E{"web", "ns", false}}}},
        {"dropped: nested namespace, empty or missing names, non-objects, namespace without a tool list",
         R"([{"type":"namespace","name":"a","tools":[{"type":"namespace","name":"b","tools":[{"type":"function","name":"c"}]}]},)"
         R"({"type":"function","name":""},{"type":"function"},"f",{"type":"namespace","name":"d","tools":{}},{"type":"Function","name":"e"}])",
         "", {}},
        {"tools not a list", R"({"type":"function","name":"f"})", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::json::value tools = boost::json::parse(c.tools);
        // The function takes a pointer so that a request without a tools member can be passed as
        // null, which the last check of this test covers.
        auto converted = rs::responses_tools_to_functions(&tools);
        EXPECT_EQ(function_names(converted.functions), c.chat_names);
        // The map must have no extra entries either: a tool that was dropped may not leave a name
        // behind.
        EXPECT_EQ(converted.names, c.map);
    }
    EXPECT_TRUE(rs::responses_tools_to_functions(nullptr).functions.empty());
}

// A chat function has no place for a custom tool's grammar, so it is added to the description,
// where the model can still read it.
TEST(ResponsesTools, CustomToolDescriptions) {
    // The four tools cover a full grammar, one without a syntax, a format that is no grammar, and
    // a grammar without a definition whose description is a number.
    boost::json::value tools = boost::json::parse(R"([
        {"type":"custom","name":"a","description":"Edit.","format":{"type":"grammar","syntax":"lark","definition":"start: \"x\"\n"}},
        {"type":"custom","name":"b","format":{"type":"grammar","definition":"g"}},
        {"type":"custom","name":"c","description":"Plain.","format":{"type":"text"}},
        {"type":"custom","name":"d","description":7,"format":{"type":"grammar","syntax":"lark"}}])");
    auto converted = rs::responses_tools_to_functions(&tools);
    // Stops the test if a tool went missing, since the lines below index the list directly.
    ASSERT_EQ(converted.functions.size(), 4u);
    // Makes a std::string copy, because the comparisons are with plain text and not with the JSON
    // library's own string type.
    auto description = [&](std::size_t i) { return std::string(converted.functions[i].at("function").at("description").as_string()); };
    // The syntax name goes into the sentence and the definition follows on a new line, unchanged,
    // with its quotes and its final line end.
    EXPECT_EQ(description(0), "Edit.\n\nThe input follows this lark:\nstart: \"x\"\n");
    // With no syntax given, the word grammar stands in for it. The missing description counts as
    // empty, so the text begins with the two line ends that would have separated them.
    EXPECT_EQ(description(1), "\n\nThe input follows this grammar:\ng");
    EXPECT_EQ(description(2), "Plain.");
    // A description that is no text counts as empty, and a grammar without a definition adds
    // nothing, not even its opening sentence.
    EXPECT_EQ(description(3), "");
}

// Looks the map up the other way round: from the client's name and namespace to the name the chat
// side was given. Earlier calls in the conversation need this to match the tools sent along with
// them.
TEST(ResponsesTools, ChatFunctionNameLookup) {
    boost::json::value tools = boost::json::parse(
        R"([{"type":"namespace","name":"ns","tools":[{"type":"function","name":"x"}]},{"type":"function","name":"x"}])");
    auto names = rs::responses_tools_to_functions(&tools).names;
    // Both tools are called x for the client, so the namespace alone decides between ns__x and x.
    EXPECT_EQ(rs::chat_function_name(names, "x", "ns"), "ns__x");
    EXPECT_EQ(rs::chat_function_name(names, "x", std::nullopt), "x");
    // A namespace that no tool has does not fall on ns__x; the name comes back as it was asked
    // for.
    EXPECT_EQ(rs::chat_function_name(names, "x", "other"), "x");
    // A name no tool has is returned unchanged, so a conversation may mention tools that are no
    // longer offered.
    EXPECT_EQ(rs::chat_function_name(names, "nobody", "ns"), "nobody");
}

// Takes the two things a reply needs from the request, the model and the name map, and takes them
// from bodies of any shape.
TEST(ResponsesTools, RequestSummary) {
    boost::json::value body = boost::json::parse(R"({"model":"gpt","tools":[{"type":"custom","name":"patch"}]})");
    auto summary = rs::request_tool_summary(&body);
    EXPECT_EQ(summary.model, "gpt");
    // The names are the same ones the request translation gives out. If the two differed, a call
    // in the reply could not be led back to its tool.
    EXPECT_EQ(summary.names, (rs::ToolNameMap{{"patch", rs::ToolNameEntry{"patch", {}, true}}}));
    boost::json::value not_object = boost::json::parse("[1]");
    // A body that is JSON but no object gives an empty model, not an exception.
    EXPECT_EQ(rs::request_tool_summary(&not_object).model, "");
    // No body at all, passed as null, gives an empty map in the same way.
    EXPECT_TRUE(rs::request_tool_summary(nullptr).names.empty());
}

// A conversation in Responses form and the chat messages expected for it, as exact text.
struct InputCase {
    const char* name;
    // A whole request body and not just its input, because instructions also become part of the
    // messages.
    const char* body;
    // The messages array alone, in compact form. Order counts twice here: that of the messages and
    // that of the members inside each.
    const char* messages;
};

TEST(ResponsesInput, ConversationAsChatMessages) {
    // Missing arguments become {}, as do arguments that are no text, but an empty text stays
    // empty. Custom input is wrapped as {"input":...} and then escaped again as a string. A tool
    // message holds text alone, so images from outputs are held back and sent as one user message
    // when the run of outputs ends, be it at another item, a skipped one or the end of the input.
    // Sending them sooner would separate outputs that must directly follow their calls.
    const InputCase cases[] = {
        {"nothing", R"({})", R"([])"},
        {"empty instructions and empty text", R"({"instructions":"","input":""})", R"([{"role":"user","content":""}])"},
        {"leading system texts fold",
         R"({"instructions":"I","input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"D"}]},{"role":"user","content":"U"}]})",
         R"([{"role":"system","content":"I\n\nD"},{"role":"user","content":"U"}])"},
        {"empty leading system text still counts", R"({"instructions":"I","input":[{"role":"system","content":""}]})",
         R"([{"role":"system","content":"I\n\n"}])"},
        {"later developer text is the user's",
         R"({"instructions":"I","input":[{"role":"user","content":"U"},{"role":"developer","content":"D"}]})",
         R"([{"role":"system","content":"I"},{"role":"user","content":"U"},{"role":"user","content":"D"}])"},
        {"assistant parts join; empty assistant text gives nothing",
         R"({"input":[{"role":"assistant","content":[{"type":"output_text","text":"A"},{"type":"refusal"},{"type":"output_text","text":"B"}]},)"
         R"({"role":"user","content":"u"},{"role":"assistant","content":[]},{"type":"function_call","call_id":"c","name":"f"}]})",
         R"([{"role":"assistant","content":"A\n\nB"},{"role":"user","content":"u"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}])"},
        {"text then calls merge; outputs follow",
         R"({"input":[{"role":"assistant","content":"Let me look."},)"
         R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}","id":"fc_1","status":"completed"},)"
         R"({"type":"function_call","call_id":"c2","name":"f","arguments":""},)"
         R"({"type":"function_call_output","call_id":"c1","output":"one"},{"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"two"}]}]})",
         R"([{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
         R"({"id":"c2","type":"function","function":{"name":"f","arguments":""}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":"one"},{"role":"tool","tool_call_id":"c2","content":"two"}])"},
        {"custom call input as one escaped string",
         R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"patch","input":"say \"hi\"\n\u0001"},{"type":"custom_tool_call","name":"patch"},)"
         R"({"type":"custom_tool_call_output","output":"ok"},{"type":"function_call","call_id":7,"name":3,"arguments":{}}]})",
         R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"patch","arguments":"{\"input\":\"say \\\"hi\\\"\\n\\u0001\"}"}},)"
         R"({"id":"","type":"function","function":{"name":"patch","arguments":"{\"input\":\"\"}"}}]},{"role":"tool","tool_call_id":"","content":"ok"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"","arguments":"{}"}}]}])"},
        {"images of a run of outputs follow the run",
         R"({"input":[{"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"T"},{"type":"input_image","image_url":"data:image/png;base64,AA"}]},)"
         R"({"type":"function_call_output","call_id":"b","output":[{"type":"input_image","image_url":"u2"},{"type":"input_image"}]},)"
         R"({"type":"message","role":"user","content":"next"}]})",
         R"([{"role":"tool","tool_call_id":"a","content":"T"},{"role":"tool","tool_call_id":"b","content":""},)"
         R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"image_url","image_url":{"url":"u2"}}]},)"
         R"({"role":"user","content":"next"}])"},
        {"images flushed at a skipped item and at the end",
         R"({"input":[{"type":"function_call_output","call_id":"a","output":[{"type":"input_image","image_url":"u1"}]},{"type":"reasoning","summary":[]},)"
         R"({"type":"function_call_output","call_id":"b","output":[{"type":"input_image","image_url":"u2"}]}]})",
         R"([{"role":"tool","tool_call_id":"a","content":""},{"role":"user","content":[{"type":"image_url","image_url":{"url":"u1"}}]},)"
         R"({"role":"tool","tool_call_id":"b","content":""},{"role":"user","content":[{"type":"image_url","image_url":{"url":"u2"}}]}])"},
        {"a call after an image message opens a new assistant message",
         R"({"input":[{"type":"function_call_output","call_id":"a","output":[{"type":"input_image","image_url":"u"}]},{"type":"function_call","call_id":"b","name":"f"}]})",
         R"([{"role":"tool","tool_call_id":"a","content":""},{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"b","type":"function","function":{"name":"f","arguments":"{}"}}]}])"},
        {"user content keeps parts only with an image",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":"T"},{"type":"input_image","image_url":"u"},{"type":"input_file","file_id":"f"},{"type":"text","text":5}]},)"
         R"({"role":"user","content":[{"type":"input_text","text":"T"},{"type":"input_file","text":"F"}]},{"role":"user","content":[{"type":"input_image"}]}]})",
         R"([{"role":"user","content":[{"type":"text","text":"T"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":5}]},)"
         R"({"role":"user","content":"T\n\nF"},{"role":"user","content":""}])"},
        {"bare elements, tool and unknown roles are the user's",
         R"({"input":["hello",{"role":"tool","content":"t"},{"role":"critic","content":"c"},{"type":"message","content":{"text":"x"}}]})",
         R"([{"role":"user","content":""},{"role":"user","content":"t"},{"role":"user","content":"c"},{"role":"user","content":""}])"},
        {"input of another type", R"({"instructions":"I","input":{"role":"user"}})", R"([{"role":"system","content":"I"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = boost::json::parse(c.body).as_object();
        // With the second argument empty, calls keep the names the input gives them. How names
        // change when tools clash is tested through the whole request in the next test.
        EXPECT_EQ(text(rs::responses_input_to_messages(body, {})), c.messages);
    }
}

// A past call must use the name its tool has in this very request; otherwise the model would see a
// history of calls to functions it is not offered.
TEST(ResponsesInput, CallsKeepTheNamesTheirToolsWereGiven) {
    // The tool in fs shares the name read with a plain tool, so it is sent as fs__read and the
    // plain one as read. The three calls ask for the first, the second, and a read in a namespace
    // that does not exist.
    auto body = boost::json::parse(R"({"tools":[
        {"type":"namespace","name":"fs","tools":[{"type":"function","name":"read"}]},{"type":"function","name":"read"}],
        "input":[{"type":"function_call","call_id":"a","name":"read","namespace":"fs","arguments":"{}"},
                 {"type":"function_call","call_id":"b","name":"read","arguments":"{}"},
                 {"type":"function_call","call_id":"c","name":"read","namespace":"web","arguments":"{}"}]})").as_object();
    // Goes through the full translation, since that is where the names given to the tools reach
    // the conversation.
    auto chat = rs::responses_to_chat_request(body, row("qwen"));
    // The three calls follow one another with nothing in between, so they are merged into a single
    // assistant message, the first in the list.
    const auto& calls = chat.at("messages").at(0).at("tool_calls").as_array();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].at("function").at("name"), "fs__read");
    EXPECT_EQ(calls[1].at("function").at("name"), "read");
    // No tool belongs to namespace web, so the call keeps its bare name and is not tied to
    // fs__read.
    EXPECT_EQ(calls[2].at("function").at("name"), "read");
}

// A previous_response_id refers to a conversation kept on a server. Translated to chat, the
// request would carry just its newest input, so it is refused instead of being answered without
// its history.
TEST(ResponsesRequest, StoredResponsesAreRefusedBeforeTranslation) {
    // The target points to the provider row, which belongs to the provider table and so outlives
    // this test.
    const routing::RouteTarget deepseek = routing::CloudTarget{"m", "k", &row("deepseek")};
    const routing::RouteTarget openai = routing::CloudTarget{"m", "k", &row("openai")};
    const routing::RouteTarget local = routing::LocalTarget{8150};
    // The one body that continues a response: its id is a text and is not empty.
    boost::json::value continues = boost::json::parse(R"({"previous_response_id":"resp_1","input":"more"})");
    boost::json::value empty_id = boost::json::parse(R"({"previous_response_id":""})");
    boost::json::value number_id = boost::json::parse(R"({"previous_response_id":1})");

    // All conditions hold here: the exact path, a usable id, and a cloud provider other than
    // openai. Each check below changes one of them and expects false.
    EXPECT_TRUE(strell_core::serve::continues_stored_response("/v1/responses", &continues, deepseek));
    // The openai row is exempt because the stored response is kept there, so the request can be
    // answered as it is.
    EXPECT_FALSE(strell_core::serve::continues_stored_response("/v1/responses", &continues, openai));
    EXPECT_FALSE(strell_core::serve::continues_stored_response("/v1/responses", &continues, local));
    // The path is compared whole, not by its beginning, so a longer path under it is not affected.
    EXPECT_FALSE(strell_core::serve::continues_stored_response("/v1/responses/input_tokens", &continues, deepseek));
    // An empty id names no response, so the request counts as a new conversation.
    EXPECT_FALSE(strell_core::serve::continues_stored_response("/v1/responses", &empty_id, deepseek));
    // An id that is no text is treated as absent; the check itself raises no error for it.
    EXPECT_FALSE(strell_core::serve::continues_stored_response("/v1/responses", &number_id, deepseek));
    // A null body, as when there is no parsed JSON to look at, simply gives false.
    EXPECT_FALSE(strell_core::serve::continues_stored_response("/v1/responses", nullptr, deepseek));

    // What the client hears for it.
    auto refusal = strell_core::serve::stored_response_reply();
    // The status says that the request has to change: sending it again as it is would meet the
    // same refusal.
    EXPECT_EQ(refusal.status, 400);
    // The full wording is fixed because it tells the client both ways out, sending the whole
    // conversation or using another route. It sits under error.message in the body, where chat
    // clients look for it.
    EXPECT_EQ(boost::json::parse(refusal.body).at("error").at("message"),
              "this request continues a stored response (previous_response_id), which only OpenAI keeps: "
              "send the whole conversation, or route it to OpenAI");
}

}  // namespace
