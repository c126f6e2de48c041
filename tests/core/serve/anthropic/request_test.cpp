// Anthropic Messages bodies as chat-completions bodies for cloud providers,
// and the local engine's form of the thinking settings: tables of client
// bodies and the exact bodies they become.

#include "core/serve/anthropic/request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json/write.hpp"
#include "core/routing/providers.hpp"
#include "core/serve/extra_content.hpp"

namespace {

namespace an = strell_core::serve::anthropic;
namespace sv = strell_core::serve;
using strell_core::routing::cloud_provider;

// The tables below store the addresses of these references, so the entries that cloud_provider
// hands out have to live for the whole test run. This one is the only provider here for which the
// tests expect reasoning_effort and extra_content.
const auto& kGemini = *cloud_provider("gemini");      // default effort, extra_content, stream usage
// With this entry max_tokens 1000 goes out as max_completion_tokens, while a default row such as
// max_tokens "lots" keeps its name.
const auto& kOpenAi = *cloud_provider("openai");      // max_completion_tokens
// Used for the one row where "stream":true must come out without a stream_options member.
const auto& kMistral = *cloud_provider("mistral");    // no stream usage
// Default provider of chat() and Case. A thinking budget or an effort yields nothing for it, but
// switched-off thinking still gives chat_template_kwargs.
const auto& kDeepSeek = *cloud_provider("deepseek");  // no default effort

// Runs one conversion from text to text. Since the result is compared as a string, the order of
// members, the number format and the absence of spaces all belong to the expectation, not just the
// values.
std::string chat(std::string_view body, const strell_core::routing::ProviderEntry& p = kDeepSeek) {
    // The parser throws on malformed JSON, so a typing error in a row ends the whole test instead
    // of failing that row.
    const boost::json::value v = boost::json::parse(body);
    // A deep copy taken before the call; a reference would compare the body with itself.
    const boost::json::object before = v.as_object();
    const std::string out = strell_core::json::to_text(an::anthropic_to_chat_request(v.as_object(), p));
    // Object equality in Boost.JSON ignores member order, so this finds added, removed or altered
    // members but not a mere reordering.
    EXPECT_EQ(v.as_object(), before) << "the client's body must not change";
    return out;
}

// One table row. It stays an aggregate so that rows can be written as brace lists, with the last
// member left out where the default provider will do.
struct Case {
    // Printed when the row fails, so it should name the rule the row pins down.
    const char* name;
    std::string body;
    // The complete output text, compared character by character.
    std::string expected;
    // A pointer rather than a reference, so that a row can replace the default with, for example,
    // &kOpenAi.
    const strell_core::routing::ProviderEntry* provider = &kDeepSeek;
};

// The extra_content expected on a Gemini call for which nothing was remembered, be it an unknown
// id or no id at all. It has to match the converter's own fallback text exactly.
const std::string kSig = R"({"google":{"thought_signature":"rgkn_oqffkiy_jlfyiwecl_hrqsmbmqm"}})";

// Pins how blocks turn into messages. One user turn with results A and B and the text T becomes
// three messages: tool A, tool B, then user T. The tool messages come first because the chat
// format wants them straight after the assistant message that made the calls. Joins differ by
// place: two line feeds for system and user texts, one inside a tool result, none for assistant
// texts.
TEST(AnthropicToChat, MessagesTable) {
    // Missing values are not treated alike: a tool_use without id gives "", one without name gives
    // null, one without input gives the text "{}", and a tool_result without tool_use_id gives
    // null. A user text block without text still makes a message with empty content, whereas a
    // turn holding only unhandled blocks makes none. The "Error: " prefix needs is_error to be the
    // boolean true; the string "true" does not count.
    const Case cases[] = {
        {"empty body", "{}", R"({"messages":[]})"},
        {"system list joins texts, skips others",
         R"({"system":[{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}],"messages":[]})",
         R"({"messages":[{"role":"system","content":"A\n\nB"}]})"},
        {"empty system gives none", R"({"system":"","messages":[{"role":"user","content":""}]})",
         R"({"messages":[{"role":"user","content":""}]})"},
        {"system without text blocks gives none", R"({"system":[{"type":"image"}]})", R"({"messages":[]})"},
        {"text content keeps role, no role is user",
         R"({"messages":[{"content":"hi"},{"role":"assistant","content":"yo"},{"role":"critic","content":"c"}]})",
         R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"},{"role":"critic","content":"c"}]})"},
        {"unusable elements vanish",
         R"({"messages":[7,{"role":"user"},{"role":"user","content":3},{"role":"user","content":{"type":"text"}}]})",
         R"({"messages":[]})"},
        {"assistant texts join without separator, thinking dropped",
         R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"A"},{"type":"text","text":"B"}]}]})",
         R"({"messages":[{"role":"assistant","content":"AB"}]})"},
        {"assistant thinking only gives nothing",
         R"({"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]}]})",
         R"({"messages":[]})"},
        {"tool_use blocks become calls",
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"path":"a b","n":[1,2.5]}},{"type":"tool_use","name":"noinput"},{"type":"tool_use","id":"t3","input":{}}]}]})",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[)"
         R"({"id":"t1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a b\",\"n\":[1,2.5]}"}},)"
         R"({"id":"","type":"function","function":{"name":"noinput","arguments":"{}"}},)"
         R"({"id":"t3","type":"function","function":{"name":null,"arguments":"{}"}}]}]})"},
        {"tool results before the user message of the same turn",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"ra"},{"type":"tool_result","tool_use_id":"B","content":[{"type":"text","text":"rb"}]},{"type":"text","text":"T"}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"A","content":"ra"},{"role":"tool","tool_call_id":"B","content":"rb"},{"role":"user","content":"T"}]})"},
        {"error results, joins with one line feed, no content",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","is_error":true,"content":[{"type":"text","text":"X"},{"type":"text","text":"Y"}]},{"type":"tool_result","tool_use_id":"B","is_error":"true","content":"Z"},{"type":"tool_result"}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"A","content":"Error: X\nY"},{"role":"tool","tool_call_id":"B","content":"Z"},{"role":"tool","tool_call_id":null,"content":""}]})"},
        {"images in tool results travel in the following user message",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"S","content":[{"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"S","content":"shot"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}}]}]})"},
        {"user texts join with two line feeds",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}]})",
         R"({"messages":[{"role":"user","content":"one\n\ntwo"}]})"},
        {"an image keeps the parts as a list in block order",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"one"},{"type":"image","source":{"type":"url","url":"https://x/i.png"}},{"type":"text","text":"two"}]}]})",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"one"},{"type":"image_url","image_url":{"url":"https://x/i.png"}},{"type":"text","text":"two"}]}]})"},
        {"text block without text", R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})",
         R"({"messages":[{"role":"user","content":""}]})"},
        {"documents, unusable images and other blocks",
         R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"base64","data":"x"}},{"type":"document","source":{"type":"text","media_type":"text/plain","data":"doc"}},{"type":"image","source":{"type":"file","file_id":"f"}},{"type":"image","source":{"type":"base64","data":"x"}},{"type":"tool_use","id":"u"},{"type":"thinking"},{"text":"no type"}]}]})",
         R"({"messages":[{"role":"user","content":"doc"}]})"},
        {"only unhandled user blocks give no message",
         R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"u"},{"type":"document","source":{"type":"url","url":"u"}}]}]})",
         R"({"messages":[]})"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(chat(c.body, *c.provider), c.expected) << c.name;
}

// Checks both sources of extra_content, the remembered value and the fallback, across calls in the
// same message and in separate ones.
TEST(AnthropicToChat, ExtraContentOnEveryCallOnlyForProvidersThatNeedIt) {
    // The cache is shared by the whole process, so entries left by other tests have to go before
    // the expected fallbacks can hold.
    sv::clear_extra_content_cache();
    // Only t1 is remembered; the call without id and t2 must fall back to kSig.
    sv::remember_tool_call_extra_content("t1", boost::json::parse(R"({"google":{"thought_signature":"real"}})"));
    // Three calls in two messages: t1 and a call without id in the first, t2 in the second.
    const std::string body =
        R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a","input":{}},{"type":"tool_use","name":"b"}]},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"c","input":{}}]}]})";
    // The second call of the first message carries a value as well, so giving one to just the
    // first call of each message would fail here.
    EXPECT_EQ(chat(body, kGemini),
              R"({"messages":[{"role":"assistant","content":null,"tool_calls":[)"
              R"({"id":"t1","type":"function","function":{"name":"a","arguments":"{}"},"extra_content":{"google":{"thought_signature":"real"}}},)"
              R"({"id":"","type":"function","function":{"name":"b","arguments":"{}"},"extra_content":)" + kSig + R"(}]},)"
              R"({"role":"assistant","content":null,"tool_calls":[{"id":"t2","type":"function","function":{"name":"c","arguments":"{}"},"extra_content":)" + kSig + R"(}]}]})");
    // The cache still holds t1 at this point, so the absence is due to the provider and not to an
    // empty cache.
    EXPECT_EQ(chat(body, kOpenAi).find("extra_content"), std::string::npos);
    // Leaves nothing behind for later tests; MessagesTable uses the id t1 too.
    sv::clear_extra_content_cache();
}

// Pins the fixed member order of the output, whatever order the client used: the first row sends
// stream first and model last, yet gets model first and stream near the end. That row also shows
// top_k, metadata and cache_control being dropped.
TEST(AnthropicToChat, MemberOrderToolsAndLimits) {
    // tool_choice counts only if at least one tool survives: with just the bash entry, both the
    // choice and disable_parallel_tool_use vanish. With a tool left, "any" becomes "required", and
    // parallel_tool_calls appears only for a disable flag of true; false adds nothing. Model,
    // limit and temperature pass through with any type, but stream must be the boolean true, so
    // the text "true" is dropped.
    const Case cases[] = {
        {"every member in its place",
         R"({"stream":true,"top_k":5,"metadata":{"user_id":"u"},"stop_sequences":["X"],"top_p":0.9,"temperature":0.2,"max_tokens":1000,)"
         R"("tool_choice":{"type":"any","disable_parallel_tool_use":true},"tools":[{"name":"t","description":"d","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}},{"type":"web_search_20250305","name":"web_search"}],)"
         R"("messages":[{"role":"user","content":"q"}],"model":"claude-x"})",
         R"({"model":"claude-x","messages":[{"role":"user","content":"q"}],"tool_choice":"required","parallel_tool_calls":false,)"
         R"("tools":[{"type":"function","function":{"name":"t","parameters":{"type":"object"},"description":"d"}}],)"
         R"("max_completion_tokens":1000,"temperature":0.2,"top_p":0.9,"stop":["X"],"stream":true,"stream_options":{"include_usage":true}})",
         &kOpenAi},
        {"server tools only: no tools and the choice is ignored",
         R"({"tools":[{"type":"bash_20250124","name":"bash"}],"tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
         R"({"messages":[]})"},
        {"named tool", R"({"tools":[{"name":"t","input_schema":{}}],"tool_choice":{"type":"tool","name":"t"}})",
         R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"t"}},"tools":[{"type":"function","function":{"name":"t","parameters":{}}}]})"},
        {"tool type without name still honours no-parallel",
         R"({"tools":[{"input_schema":true}],"tool_choice":{"type":"tool","disable_parallel_tool_use":true}})",
         R"({"messages":[],"parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":null,"parameters":true}}]})"},
        {"auto, none and unknown choices",
         R"({"tools":[{"name":"t","input_schema":{}}],"tool_choice":{"type":"none","disable_parallel_tool_use":false}})",
         R"({"messages":[],"tool_choice":"none","tools":[{"type":"function","function":{"name":"t","parameters":{}}}]})"},
        {"tool choice of another type", R"({"tools":[{"name":"t","input_schema":{}}],"tool_choice":{"type":"sometimes"}})",
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"t","parameters":{}}}]})"},
        {"copied whatever their type", R"({"model":7,"max_tokens":"lots","temperature":null})",
         R"({"model":7,"messages":[],"max_tokens":"lots","temperature":null})"},
        {"stream false or as text", R"({"stream":"true"})", R"({"messages":[]})"},
        {"stream without stream usage", R"({"stream":true})", R"({"messages":[],"stream":true})", &kMistral},
    };
    for (const auto& c : cases) EXPECT_EQ(chat(c.body, *c.provider), c.expected) << c.name;
}

// Covers which setting wins and where the effort steps lie. An enabled budget beats output_config:
// 2048 with effort "high" gives "low". Adaptive thinking, or none, leaves the choice to
// output_config, where "xhigh" and "max" are both lowered to "high" and an unknown word gives
// nothing.
TEST(AnthropicToChat, ThinkingBudgetsAndEffort) {
    // No name member here; the body itself labels a failing row.
    struct Effort {
        std::string body;
        // Has no default, because the outcome of most rows depends on the provider.
        const strell_core::routing::ProviderEntry* provider;
        // Starts with its own comma when not empty, since it is appended directly to the text
        // before it.
        std::string tail;  // what follows "messages":[]
    };
    // The steps are inclusive at the top: up to 2048 is low, 2049 to 16384 medium, 16385 and above
    // high. A budget that is absent, negative or not an integer counts as low. So 3e4 gives low
    // although 30000 would be high, because the parser reads a number with an exponent as a
    // double.
    const Effort cases[] = {
        {R"({"thinking":{"type":"enabled","budget_tokens":2048},"output_config":{"effort":"high"}})", &kGemini,
         R"(,"reasoning_effort":"low")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":2049}})", &kGemini, R"(,"reasoning_effort":"medium")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":16384}})", &kGemini, R"(,"reasoning_effort":"medium")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":16385}})", &kGemini, R"(,"reasoning_effort":"high")"},
        {R"({"thinking":{"type":"enabled"}})", &kGemini, R"(,"reasoning_effort":"low")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":3e4}})", &kGemini, R"(,"reasoning_effort":"low")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":-50000}})", &kGemini, R"(,"reasoning_effort":"low")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":20000.5}})", &kGemini, R"(,"reasoning_effort":"low")"},
        {R"({"thinking":{"type":"enabled","budget_tokens":30000}})", &kDeepSeek, ""},
        {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"}})", &kGemini,
         R"(,"reasoning_effort":"high")"},
        {R"({"output_config":{"effort":"max"}})", &kGemini, R"(,"reasoning_effort":"high")"},
        {R"({"output_config":{"effort":"medium"}})", &kDeepSeek, ""},
        {R"({"output_config":{"effort":"extreme"}})", &kGemini, ""},
        {R"({"thinking":{"type":"disabled"},"output_config":{"effort":"low"}})", &kDeepSeek,
         R"(,"chat_template_kwargs":{"enable_thinking":false})"},
        {R"({"thinking":{"type":"disabled"}})", &kGemini, R"(,"chat_template_kwargs":{"enable_thinking":false})"},
    };
    // The closing brace is added after the tail, so an empty tail expects exactly {"messages":[]}.
    for (const auto& c : cases) EXPECT_EQ(chat(c.body, *c.provider), R"({"messages":[])" + c.tail + "}") << c.body;
}

// Here the result keeps the Anthropic shape: effort becomes a thinking budget inside the client's
// own body, and output_config stays where it was. An empty optional means that there is nothing to
// rewrite.
TEST(ThinkingToReasoning, LocalEngineForm) {
    // Members keep their place. A thinking member of an unknown type is replaced where it stands,
    // and an absent one is added at the end. Effort "medium" gives 4096 and "xhigh" 32768, while
    // "max" gives -1. Thinking that is already enabled wins over effort, so budget 5 with effort
    // "low" yields no new body. For disabled thinking, enable_thinking is set to false among the
    // existing chat_template_kwargs, but kwargs that are a string or null yield no new body.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"model":"m","output_config":{"effort":"max"}})",
         R"({"model":"m","output_config":{"effort":"max"},"thinking":{"type":"enabled","budget_tokens":-1}})"},
        {R"({"thinking":{"type":"other"},"model":"m","output_config":{"effort":"medium"}})",
         R"({"thinking":{"type":"enabled","budget_tokens":4096},"model":"m","output_config":{"effort":"medium"}})"},
        {R"({"output_config":{"effort":"xhigh"}})",
         R"({"output_config":{"effort":"xhigh"},"thinking":{"type":"enabled","budget_tokens":32768}})"},
        {R"({"output_config":{"effort":"huge"}})", std::nullopt},
        {R"({"thinking":{"type":"enabled","budget_tokens":5},"output_config":{"effort":"low"}})", std::nullopt},
        {R"({"thinking":{"type":"disabled"},"chat_template_kwargs":{"a":1,"enable_thinking":true},"x":0})",
         R"({"thinking":{"type":"disabled"},"chat_template_kwargs":{"a":1,"enable_thinking":false},"x":0})"},
        {R"({"thinking":{"type":"disabled"},"chat_template_kwargs":{"a":1}})",
         R"({"thinking":{"type":"disabled"},"chat_template_kwargs":{"a":1,"enable_thinking":false}})"},
        {R"({"thinking":{"type":"disabled"}})",
         R"({"thinking":{"type":"disabled"},"chat_template_kwargs":{"enable_thinking":false}})"},
        {R"({"thinking":{"type":"disabled"},"chat_template_kwargs":"no"})", std::nullopt},
        {R"({"thinking":{"type":"disabled"},"chat_template_kwargs":null})", std::nullopt},
        {R"({"model":"m"})", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        const boost::json::value v = boost::json::parse(body);
        const auto out = an::thinking_to_reasoning(v.as_object());
        // ASSERT, because the comparison below dereferences expected, which is only valid when
        // both sides hold a value. A mismatch therefore ends the test at this row.
        ASSERT_EQ(out.has_value(), expected.has_value()) << body;
        // For rows without a result, only the check on the input remains.
        if (out) {
            EXPECT_EQ(strell_core::json::to_text(*out), *expected) << body;
        }
        // Compares text, so unlike the check in chat() it also notices reordered members. It
        // requires each body in the table to be written exactly as to_text writes it, without
        // spaces.
        EXPECT_EQ(strell_core::json::to_text(v), body);
    }
}

}  // namespace
