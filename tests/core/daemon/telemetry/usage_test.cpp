#include "core/daemon/telemetry/usage.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace strell_core::daemon
