#include "core/daemon/loop_helpers.hpp"

#include <gtest/gtest.h>

#include "core/json/node.hpp"
#include "core/log/capture.hpp"

namespace strell_core::daemon {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime(1000s);

state::PipelineEntry llm(std::string id, std::string file, std::optional<std::string> alias, bool installed = true) {
    state::LanguageModel m;
    m.pipeline_id = std::move(id);
    m.model_name = std::move(file);
    if (alias) m.serving = state::Serving{*alias, {}};
    return {m, installed, false};
}

// Generated tokens and the reply's duration in seconds.
struct UsageTiming {
    std::uint64_t generated_tokens = 0;
    double seconds = 0.0;
};

UsageRecord usage(std::string model, std::string destination, std::optional<UsageTiming> timing = std::nullopt,
                  std::optional<double> first_token = std::nullopt) {
    UsageRecord r;
    r.model = std::move(model);
    r.location = std::move(destination);
    if (timing) {
        r.tokens_generated = timing->generated_tokens;
        r.duration = timing->seconds;
    }
    r.ttft_ms = first_token;
    return r;
}

// ---- the last request ----

TEST(RecentInference, RateAndFirstTokenFollowTheModel) {
    const state::DesiredState desired;
    RecentInference last;

    record_inference(last, usage("coder", "openai", UsageTiming{100, 2.0}, 0.25), desired, t0);
    EXPECT_EQ(last.serving_model, "coder");
    EXPECT_EQ(last.serving_at, t0);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 50.0f);
    EXPECT_EQ(last.tokens_at, t0);
    EXPECT_EQ(last.ttft_ms, 0.25);
    EXPECT_EQ(last.ttft_at, t0);

    // The same model without figures keeps what the last answer measured.
    record_inference(last, usage("coder", "openai", UsageTiming{7, 0.0}), desired, t0 + 1s);
    EXPECT_EQ(last.serving_at, t0 + 1s);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 50.0f);
    EXPECT_EQ(last.tokens_at, t0);
    EXPECT_EQ(last.ttft_ms, 0.25);

    // Another model starts from nothing, then takes its own rate.
    record_inference(last, usage("small", "openai"), desired, t0 + 2s);
    EXPECT_EQ(last.serving_model, "small");
    EXPECT_EQ(last.tokens_per_second, 0.0f);
    EXPECT_FALSE(last.ttft_ms);
    record_inference(last, usage("small", "openai", UsageTiming{30, 4.0}, 0.5), desired, t0 + 3s);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 7.5f);
    EXPECT_EQ(last.tokens_at, t0 + 3s);
    EXPECT_EQ(last.ttft_at, t0 + 3s);

    // Speech-to-text answers say nothing about the language model's speed.
    UsageRecord speech = usage("whisper", "local", UsageTiming{1, 1.0});
    speech.kind = UsageRecord::Kind::Transcription;
    record_inference(last, speech, desired, t0 + 4s);
    EXPECT_EQ(last.serving_model, "small");
    EXPECT_EQ(last.serving_at, t0 + 3s);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 7.5f);
}

TEST(RecentInference, DestinationKinds) {
    const std::pair<const char*, const char*> cases[] = {
        {"peer", "peer"},   {"local", "local"}, {"Local", "cloud"}, {"peers", "cloud"},
        {"loca", "cloud"},  {"", "cloud"},      {"anthropic", "cloud"},
    };
    for (const auto& [destination, kind] : cases) EXPECT_EQ(destination_kind(destination), kind) << destination;
}

TEST(RecentInference, LocalRequestsNameTheServingPipeline) {
    state::DesiredState desired;
    desired.pipelines = {
        llm("p-old", "coder-v1.gguf", "coder", /*installed=*/false),
        llm("p-stem", "coder.gguf", std::nullopt),  // its stem matches, but it isn't served
        llm("p-coder", "coder-v2.gguf", "coder"),
    };
    state::AudioTranscriber stt;
    stt.pipeline_id = "p-speech";
    stt.model_name = "base.bin";
    stt.serving = state::SttServing{"coder", {}, std::nullopt};
    desired.pipelines.push_back({stt, true, false});

    RecentInference last;
    record_inference(last, usage("coder", "local"), desired, t0);
    EXPECT_EQ(last.last_placement, "local");
    EXPECT_EQ(last.serving_pipeline_id, "p-coder");

    record_inference(last, usage("coder", "peer"), desired, t0);
    EXPECT_EQ(last.last_placement, "peer");
    EXPECT_FALSE(last.serving_pipeline_id);

    record_inference(last, usage("other", "local"), desired, t0);
    EXPECT_FALSE(last.serving_pipeline_id);
}

TEST(RecentInference, TwoPipelinesUnderOneAliasNameNeither) {
    log::Capture logs{"strell_core::daemon"};
    state::DesiredState desired;
    desired.pipelines = {llm("p-a", "a.gguf", "coder"), llm("p-b", "b.gguf", "coder")};
    RecentInference last;
    last.serving_pipeline_id = "p-a";
    record_inference(last, usage("coder", "local"), desired, t0);
    EXPECT_FALSE(last.serving_pipeline_id);
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null"))
        << logs.text();
}

TEST(UsageTotals, SumsRequestsAndTokensPerModel) {
    UsageTotals totals;
    add_usage_record(totals, usage("coder", "local", UsageTiming{120, 3.0}));
    add_usage_record(totals, usage("coder", "peer", UsageTiming{30, 1.0}));
    add_usage_record(totals, usage("coder", "openai"));
    add_usage_record(totals, usage("small", "local", UsageTiming{5, 0.0}));
    EXPECT_EQ(totals.by_model.size(), 2u);
    EXPECT_EQ(totals.by_model["coder"], (ModelUsage{3, 150}));
    EXPECT_EQ(totals.by_model["small"], (ModelUsage{1, 5}));
}

// ---- connected-tools refresh ----

TEST(FetchSchedule, FailuresBackOffAndASuccessResets) {
    FetchSchedule<std::string> schedule;
    auto next_after = [&](bool failed, bool again, std::vector<std::string> tools = {}) {
        record_fetch_result(schedule, std::move(tools), failed, again, t0);
        return schedule.next ? std::optional(*schedule.next - t0) : std::nullopt;
    };

    EXPECT_EQ(next_after(true, false), 30s);
    EXPECT_EQ(next_after(true, true), 60s);
    EXPECT_EQ(next_after(true, false), 120s);
    EXPECT_EQ(schedule.failures, 3u);

    EXPECT_EQ(next_after(false, false, {"claude", "codex"}), std::nullopt);
    EXPECT_EQ(schedule.failures, 0u);
    EXPECT_EQ(schedule.tools, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(next_after(true, false), 30s);
    EXPECT_TRUE(schedule.tools.empty());  // a failed refresh's list replaces the last one too

    EXPECT_EQ(next_after(false, true), 60s);
    for (auto expected : {30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s}) EXPECT_EQ(next_after(true, false), expected);
}

TEST(FetchSchedule, LongFailureRunsStayAtTheCap) {
    for (std::uint32_t failures : {6u, 7u, 31u, 32u, 64u, UINT32_MAX - 1, UINT32_MAX})
        EXPECT_EQ(refresh_retry_delay(failures), 600s) << failures;
    FetchSchedule<int> schedule;
    schedule.failures = UINT32_MAX;
    record_fetch_result(schedule, {}, true, false, t0);
    EXPECT_EQ(schedule.failures, UINT32_MAX);
    EXPECT_EQ(schedule.next, t0 + 600s);
}

// ---- waiting app changes ----

TEST(ChangeRetry, Keys) {
    EXPECT_EQ(change_retry_key("claude-code", std::nullopt, std::nullopt), "claude-code//");
    EXPECT_EQ(change_retry_key("codex", std::string("mcp"), std::string("/home/a/proj")), "codex/mcp//home/a/proj");
    EXPECT_EQ(change_retry_key("opencode", std::nullopt, std::string("/p")), "opencode///p");
}

TEST(ChangeRetry, DueOneSecondEarly) {
    ChangeRetryTable table;
    EXPECT_TRUE(change_is_due(table, "codex//", t0));
    table["claude//"] = t0 + 10s;
    EXPECT_TRUE(change_is_due(table, "codex//", t0));

    const std::pair<std::chrono::nanoseconds, bool> cases[] = {
        {-5s, true}, {0s, true}, {500ms, true}, {1s, true}, {1s + 1ns, false}, {10s, false},
    };
    for (const auto& [ahead, due] : cases) {
        table["codex//"] = t0 + ahead;
        EXPECT_EQ(change_is_due(table, "codex//", t0), due) << ahead.count();
    }
}

// ---- names seen twice ----

TEST(SettledName, NeedsTwoSightingsInARow) {
    SightingTable table;
    EXPECT_EQ(settled_name(table, {"beta", "alpha"}), std::nullopt);
    EXPECT_EQ(settled_name(table, {"beta", "alpha"}), "alpha");

    // A name missed once starts over.
    EXPECT_EQ(settled_name(table, {"beta"}), "beta");
    EXPECT_EQ(settled_name(table, {"alpha", "beta"}), "beta");
    EXPECT_EQ(settled_name(table, {"alpha", "beta"}), "alpha");
    EXPECT_EQ(settled_name(table, {}), std::nullopt);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(settled_name(table, {"alpha"}), std::nullopt);
}

TEST(SettledName, SmallestByBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"ab", "abc"},       // a prefix comes first
        {"Z", "a"},          // upper case before lower case
        {"z", "\xC3\xA9t\xC3\xA9"},  // bytes above 0x7F after ASCII
    };
    for (const auto& [lower, higher] : cases) {
        SightingTable table;
        settled_name(table, {lower, higher});
        EXPECT_EQ(settled_name(table, {higher, lower}), lower);
    }
}

TEST(SettledName, CountsSaturate) {
    SightingTable table;
    settled_name(table, {"tool"});
    for (int i = 0; i < 300; ++i) ASSERT_EQ(settled_name(table, {"tool"}), "tool") << i;
    EXPECT_EQ(table["tool"], 255);
}

// ---- keys and records sent to Control ----

TEST(ModelResultsKey, RouteOrDefault) {
    state::Routes routes;
    EXPECT_EQ(model_results_key(routes, "dev-1", "coder"), "vexel/devices/dev-1/models/coder/results");
    routes.model_results = "org/o1/{mid}/results/{mid}";
    EXPECT_EQ(model_results_key(routes, "dev-1", "coder"), "org/o1/coder/results/coder");
    routes.model_results = "org/o1/results";
    EXPECT_EQ(model_results_key(routes, "dev-1", "coder"), "org/o1/results");
}

TEST(Notice, WrittenInItsOrder) {
    EXPECT_EQ(write_notice({"engine \"llm\" stopped\n", "error", "deployment"}),
              R"({"message":"engine \"llm\" stopped\n","severity":"error","category":"deployment"})");
}

TEST(JoinJsonStrings, MemberNamesOfAnObject) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"c1","type":"deploy","config":{"a":1}})", "id,type,config"},
        {R"({"z":1,"a":2})", "z,a"},
        {R"({"":1,"b":2})", ",b"},
        {"{}", ""},
        {R"(["id","type"])", ""},
        {R"("id")", ""},
        {"null", ""},
    };
    for (const auto& [text, joined] : cases) {
        auto value = json::parse_value(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(join_json_strings(*value), joined) << text;
    }
    EXPECT_EQ(join_json_strings(std::nullopt), "");
}

}  // namespace
}  // namespace strell_core::daemon
