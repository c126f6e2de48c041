// The official OpenAI SDK's streaming parser reads the translated streams:
// its accumulator refuses events that don't fit the items before them.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/core/serve/responses/stream_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace responses_test;
namespace fs = std::filesystem;

struct Reading {
    std::vector<std::string> types;
    std::string status;
    std::vector<std::string> items;
    std::string output_text;
};

// Runs the SDK script over the streams; one reading per stream.
std::vector<Reading> read_with_sdk(const std::vector<std::string>& streams) {
    strell_test_support::TempDir dir("responses-sdk");
    const fs::path script = fs::path(STRELL_SOURCE_DIR) / "tests/clients/openai/responses_stream.mjs";
    std::string command = "node " + script.string();
    for (std::size_t i = 0; i < streams.size(); ++i) {
        fs::path file = dir / ("stream" + std::to_string(i) + ".txt");
        strell_test_support::write_text(file, streams[i]);
        command += " " + file.string();
    }
    command += " 2>&1";
    std::string printed;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "could not start node";
        return {};
    }
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) printed.append(buf, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << printed << "\n(scripts/deps installs the SDK in tests/clients/openai)";

    std::vector<Reading> readings;
    std::size_t at = 0;
    while (at < printed.size()) {
        std::size_t end = printed.find('\n', at);
        std::string_view line(printed.data() + at, (end == std::string::npos ? printed.size() : end) - at);
        at = end == std::string::npos ? printed.size() : end + 1;
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object() || !v.as_object().contains("types")) {
            ADD_FAILURE() << "unexpected output: " << line;
            continue;
        }
        Reading r;
        for (const auto& t : v.at("types").as_array()) r.types.emplace_back(t.as_string());
        if (const auto* s = v.as_object().if_contains("status")) r.status = s->as_string();
        if (const auto* items = v.as_object().if_contains("items"))
            for (const auto& t : items->as_array()) r.items.emplace_back(t.as_string());
        if (const auto* text = v.as_object().if_contains("output_text")) r.output_text = text->as_string();
        readings.push_back(std::move(r));
    }
    return readings;
}

std::string translated(const std::string& chat, rs::ToolNameMap names = {}) {
    auto reply = make_stream(true, std::move(names));
    return run(*reply, {chat});
}

TEST(ResponsesOpenAiClient, SdkReadsTranslatedStreams) {
    rs::ToolNameMap tools{{"apply_patch", rs::ToolNameEntry{"apply_patch", {}, true}},
                          {"fs__read", rs::ToolNameEntry{"read", "fs", false}}};
    const std::vector<std::string> streams = {
        translated(example_chat_stream(), weather_tool()),
        translated(sse_data(R"({"choices":[{"delta":{"content":"One."}}]})") +
                       sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"apply_patch","arguments":"{\"input\":\"x\"}"}},{"index":1,"id":"b","function":{"name":"fs__read","arguments":"{}"}}]}}]})") +
                       sse_data(R"({"choices":[{"delta":{"reasoning":"Hm."}}]})") +
                       sse_data(R"({"choices":[{"delta":{"content":" Two."},"finish_reason":"stop"}]})") + sse_data("[DONE]"),
                   tools),
        translated(sse_data(R"({"choices":[{"delta":{"content":"cut"},"finish_reason":"length"}]})") + sse_data("[DONE]")),
        translated(sse_data(R"({"choices":[{"delta":{"content":"half"}}]})")),  // ends early: response.failed
    };
    auto readings = read_with_sdk(streams);
    ASSERT_EQ(readings.size(), streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        EXPECT_EQ(readings[i].types, types(events(streams[i])));
    }
    EXPECT_EQ(readings[0].status, "completed");
    EXPECT_EQ(readings[0].items, (std::vector<std::string>{"reasoning", "message", "function_call"}));
    EXPECT_EQ(readings[0].output_text, "Let me check, café.");
    EXPECT_EQ(readings[1].items,
              (std::vector<std::string>{"message", "custom_tool_call", "function_call", "reasoning", "message"}));
    EXPECT_EQ(readings[1].output_text, "One. Two.");
    EXPECT_EQ(readings[2].types.back(), "response.incomplete");
    EXPECT_EQ(readings[3].types.back(), "response.failed");
}

}  // namespace
