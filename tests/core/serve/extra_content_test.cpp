// The tool-call extra_content cache and putting values back on requests.

#include "core/serve/extra_content.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json/write.hpp"

namespace {

namespace sv = strell_core::serve;
using boost::json::parse;

const std::string kStandIn = R"({"google":{"thought_signature":"rgkn_oqffkiy_jlfyiwecl_hrqsmbmqm"}})";

std::string text(const boost::json::value& v) { return strell_core::json::to_text(v); }

struct ExtraContent : ::testing::Test {
    void SetUp() override { sv::clear_extra_content_cache(); }
    void TearDown() override { sv::clear_extra_content_cache(); }
};

TEST_F(ExtraContent, EvictsInTheOrderFirstStored) {
    sv::remember_tool_call_extra_content("first", parse(R"({"v":1})"));
    for (std::size_t i = 1; i < sv::kExtraContentEntries; ++i) sv::remember_tool_call_extra_content("id" + std::to_string(i), i);
    sv::remember_tool_call_extra_content("first", parse(R"({"v":2})"));  // replaced, keeps its place
    EXPECT_EQ(text(sv::tool_call_extra_content("first")), R"({"v":2})");
    sv::remember_tool_call_extra_content("newest", "n");
    EXPECT_EQ(text(sv::tool_call_extra_content("first")), kStandIn);
    EXPECT_EQ(text(sv::tool_call_extra_content("newest")), R"("n")");
    EXPECT_EQ(text(sv::tool_call_extra_content("id1")), "1");
}

TEST_F(ExtraContent, EmptyIdsAndCopies) {
    sv::remember_tool_call_extra_content("", "x");
    EXPECT_EQ(text(sv::tool_call_extra_content("")), kStandIn);
    sv::remember_tool_call_extra_content("a", parse(R"({"k":[1]})"));
    boost::json::value copy = sv::tool_call_extra_content("a");
    copy.as_object()["k"] = 2;
    EXPECT_EQ(text(sv::tool_call_extra_content("a")), R"({"k":[1]})");
}

TEST_F(ExtraContent, RestoredOnAssistantToolCallsOnly) {
    sv::remember_tool_call_extra_content("call_1", parse(R"({"sig":"s1"})"));
    boost::json::value body = parse(R"({"messages":[
        {"role":"user","tool_calls":[{"id":"call_1"}]},
        {"role":"assistant","tool_calls":[{"id":"call_1","function":{}},{"function":{}},{"id":"call_2","extra_content":"kept"},7]},
        {"role":"tool","tool_calls":[{"id":"call_1"}]}]})");
    sv::restore_extra_content(body);
    EXPECT_EQ(text(body),
              R"({"messages":[{"role":"user","tool_calls":[{"id":"call_1"}]},)"
              R"({"role":"assistant","tool_calls":[{"id":"call_1","function":{},"extra_content":{"sig":"s1"}},)"
              R"({"function":{},"extra_content":)" + kStandIn + R"(},{"id":"call_2","extra_content":"kept"},7]},)"
              R"({"role":"tool","tool_calls":[{"id":"call_1"}]}]})");
    for (std::string_view untouched : {R"({"model":"m"})", R"({"messages":{"role":"assistant"}})", "[1]"}) {
        boost::json::value v = parse(untouched);
        sv::restore_extra_content(v);
        EXPECT_EQ(text(v), untouched);
    }
}

}  // namespace
