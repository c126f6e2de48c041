// Tool-output compaction of request bodies.

#include "core/serve/compact.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

namespace sv = strell_core::serve;

// Each line ends in a newline and is at least 38 bytes long with the default prefix, so 100 lines
// come to nearly 4 kB.
std::string numbered_lines(int n, std::string prefix = "line ") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + " " + std::string(30, 'x') + "\n";
    return s;
}

// Builds the same lines without a final newline, because the omission marker brings its own line
// breaks.
std::string lines_range(int from, int to, std::string prefix = "line ") {
    std::string s;
    for (int i = from; i <= to; ++i) {
        if (i > from) s += "\n";
        s += prefix + std::to_string(i) + " " + std::string(30, 'x');
    }
    return s;
}

TEST(CompactText, EachModeAndItsLimits) {
    // Lines: the first 30, a marker, the last 15.
    std::string hundred = numbered_lines(100);
    ASSERT_TRUE(sv::compact_text(hundred));
    // 100 - 30 - 15 leaves 55 omitted. The input's final newline does not survive.
    EXPECT_EQ(hundred, lines_range(1, 30) + "\n... [55 lines omitted] ...\n" + lines_range(86, 100));

    // Bytes: one long line keeps 1500 + 500 bytes, moved off a split character.
    std::string one_line(3000, 'a');
    ASSERT_TRUE(sv::compact_text(one_line));
    EXPECT_EQ(one_line, std::string(1500, 'a') + "\n... [1000 bytes omitted] ...\n" + std::string(500, 'a'));
    // The accented letter fills bytes 1499 and 1500, so a cut at 1500 would split it. The head
    // stops at 1499 instead, and 3000 - 1499 - 500 gives 1001 omitted bytes.
    std::string accented = std::string(1499, 'a') + "\xc3\xa9" + std::string(1499, 'b');
    ASSERT_TRUE(sv::compact_text(accented));
    EXPECT_EQ(accented.substr(0, 1500), std::string(1499, 'a') + "\n");
    EXPECT_NE(accented.find("[1001 bytes omitted]"), std::string::npos);
    // Only one byte would go, and the marker is longer than that, so the text is left alone.
    std::string not_shorter(2001, 'a');
    EXPECT_FALSE(sv::compact_text(not_shorter));

    // Diffs: 15 hunks kept, the rest named.
    std::string diff = "diff --git a/f b/f\n--- a/f\n+++ b/f\n";
    for (int h = 1; h <= 20; ++h) diff += "@@ -" + std::to_string(h) + " +" + std::to_string(h) + " @@\n-old " + std::string(40, 'o') + "\n+new\n";
    std::string d = diff;
    ASSERT_TRUE(sv::compact_text(d));
    EXPECT_NE(d.find("@@ -15 +15 @@"), std::string::npos);
    EXPECT_EQ(d.find("@@ -16 +16 @@"), std::string::npos);
    EXPECT_TRUE(d.ends_with("\n... [5 of 20 hunks omitted] ..."));

    // Matches: the first 30 match lines.
    std::string search;
    // Only match lines are counted: 100 - 30 = 70 omitted. The separator and the context line
    // after them vanish without being part of that number.
    for (int i = 1; i <= 100; ++i) search += "src/main.cpp:" + std::to_string(i) + ":text here\n";
    search += "--\ncontext line\n";
    ASSERT_TRUE(sv::compact_text(search));
    EXPECT_TRUE(search.ends_with("src/main.cpp:30:text here\n... [70 more matches omitted] ..."));
    std::string few_matches;
    for (int i = 1; i <= 30; ++i) few_matches += "a.c:" + std::to_string(i) + ":" + std::string(40, 'y') + "\n";
    for (int i = 0; i < 20; ++i) few_matches += "a.c:1:" + std::string(10, 'z') + "\n";
    std::string copy = few_matches;
    EXPECT_TRUE(sv::compact_text(copy));  // 50 match lines: more than 30
    std::string exactly30;
    // By the line rule, 47 lines would lose two, since it keeps 30 + 15. Treated as search output,
    // the text has just 30 matches, which is within the limit, so nothing is cut.
    for (int i = 1; i <= 47; ++i) exactly30 += (i <= 30 ? "a.c:" + std::to_string(i) + ":t" : std::string("a::b")) + std::string(30, 'q') + "\n";
    EXPECT_FALSE(sv::compact_text(exactly30));  // 30 of 47 lines match: the match rule keeps it whole

    std::string small(1024, 'x');
    EXPECT_FALSE(sv::compact_text(small));
}

TEST(CompactRequest, OnlyToolOutputIsTouched) {
    const std::string long_text = numbered_lines(100);
    boost::json::object body;
    boost::json::array messages;
    // The same long text goes in three times, so any difference in the result comes from where it
    // sits and not from what it says.
    messages.push_back(boost::json::object{{"role", "user"}, {"content", long_text}});
    messages.push_back(boost::json::object{{"role", "tool"}, {"content", long_text}});
    // The block's type decides here, not the role: a tool_result is shortened even inside an
    // assistant message.
    messages.push_back(boost::json::object{
        {"role", "assistant"},
        {"content", boost::json::array{boost::json::object{{"type", "tool_result"}, {"content", long_text}}}}});
    body["messages"] = std::move(messages);
    const boost::json::value v = body;
    const std::string bytes = boost::json::serialize(v);
    // The second argument is the size of the body as received, which the compacted text has to
    // beat. The result pairs the serialized text with its parsed value, and the two must agree.
    auto compacted = sv::maybe_compact_request(v, bytes.size());
    ASSERT_TRUE(compacted);
    const auto& out = compacted->second.at("messages").as_array();
    EXPECT_EQ(out[0].at("content").as_string(), long_text);
    EXPECT_NE(out[1].at("content").as_string(), long_text);
    EXPECT_NE(out[2].at("content").as_array()[0].at("content").as_string(), long_text);
    EXPECT_EQ(compacted->first, boost::json::serialize(compacted->second));
    // Not shorter than what came: sent as received.
    EXPECT_FALSE(sv::maybe_compact_request(v, 10));
    EXPECT_FALSE(sv::maybe_compact_request(boost::json::parse(R"({"input":"x"})"), 100));
}

}  // namespace
