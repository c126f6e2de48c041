// The tool-call extra_content cache and putting values back on requests.

#include "core/serve/extra_content.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/json/write.hpp"

namespace {

namespace sv = strell_core::serve;
using boost::json::parse;

// A lookup hands out this value for an id with no stored entry, so tests can tell a miss from a
// hit. It is compared as serialized text, so key order and spacing count.
const std::string kStandIn = R"({"google":{"thought_signature":"rgkn_oqffkiy_jlfyiwecl_hrqsmbmqm"}})";

std::string text(const boost::json::value& v) { return strell_core::json::to_text(v); }

struct ExtraContent : ::testing::Test {
    // The cache belongs to the process, not to the fixture, so it is emptied on both sides of a
    // test. Entries left behind would change which id is evicted first.
    void SetUp() override { sv::clear_extra_content_cache(); }
    void TearDown() override { sv::clear_extra_content_cache(); }
};

TEST_F(ExtraContent, EvictsInTheOrderFirstStored) {
    sv::remember_tool_call_extra_content("first", parse(R"({"v":1})"));
    // Counting from 1 leaves one place for "first", so the cache is exactly full after the loop
    // and the next new id pushes one out.
    for (std::size_t i = 1; i < sv::kExtraContentEntries; ++i) sv::remember_tool_call_extra_content("id" + std::to_string(i), i);
    sv::remember_tool_call_extra_content("first", parse(R"({"v":2})"));  // replaced, keeps its place
    EXPECT_EQ(text(sv::tool_call_extra_content("first")), R"({"v":2})");
    // Rewriting "first" added no entry and did not move it to the back. This new id therefore
    // evicts "first", although it was written last, while "id1", the next oldest, stays.
    sv::remember_tool_call_extra_content("newest", "n");
    EXPECT_EQ(text(sv::tool_call_extra_content("first")), kStandIn);
    EXPECT_EQ(text(sv::tool_call_extra_content("newest")), R"("n")");
    EXPECT_EQ(text(sv::tool_call_extra_content("id1")), "1");
}

TEST_F(ExtraContent, EmptyIdsAndCopies) {
    // An empty id is never stored, since calls without an id would otherwise share one value.
    sv::remember_tool_call_extra_content("", "x");
    EXPECT_EQ(text(sv::tool_call_extra_content("")), kStandIn);
    sv::remember_tool_call_extra_content("a", parse(R"({"k":[1]})"));
    boost::json::value copy = sv::tool_call_extra_content("a");
    // The lookup returns an independent copy, so changing it leaves the cached value alone.
    copy.as_object()["k"] = 2;
    EXPECT_EQ(text(sv::tool_call_extra_content("a")), R"({"k":[1]})");
}

// Threads storing, reading back and restoring at once: a read gives the
// id's own value or (once evicted) the stand-in, never another id's.
TEST_F(ExtraContent, ConcurrentUseNeverMixesEntries) {
    constexpr int kThreads = 6, kIds = 3000;
    std::atomic<int> mixed{0};
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t)
        users.emplace_back([&, t] {
            for (int i = 0; i < kIds; ++i) {
                const std::string id = "call_" + std::to_string(t) + "_" + std::to_string(i);
                // The stored value is the id itself, so a value that belongs to another id shows
                // at once. Serialized, it gains the quotes that the comparisons add.
                sv::remember_tool_call_extra_content(id, boost::json::value(id));
                const std::string got = text(sv::tool_call_extra_content(id));
                if (got != "\"" + id + "\"" && got != kStandIn) mixed.fetch_add(1);
                boost::json::value body = parse(R"({"messages":[{"role":"assistant","tool_calls":[{"id":")" + id + R"("}]}]})");
                sv::restore_extra_content(body);
                const std::string restored = text(body.at("messages").at(0).at("tool_calls").at(0).at("extra_content"));
                if (restored != "\"" + id + "\"" && restored != kStandIn) mixed.fetch_add(1);
            }
        });
    for (auto& u : users) u.join();
    EXPECT_EQ(mixed.load(), 0);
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
    // No messages, messages that are not an array, and a body that is not an object each come back
    // unchanged.
    for (std::string_view untouched : {R"({"model":"m"})", R"({"messages":{"role":"assistant"}})", "[1]"}) {
        boost::json::value v = parse(untouched);
        sv::restore_extra_content(v);
        EXPECT_EQ(text(v), untouched);
    }
}

}  // namespace
