/*
 * Covers what becomes of a finished request in telemetry: the figures of the latest inference, the
 * running totals per model, and the record published on the model-results channel, which is also
 * checked byte by byte on the wire. The tests build UsageRecords with small helpers and pair them
 * with a DesiredState, whose pipelines decide which local model stands behind an alias. Where a
 * time matters, it is passed in or fixed in the record, so results compare exactly.
 */
#include "core/daemon/telemetry/usage.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/log/capture.hpp"
#include "core/transport/zenoh/codec.hpp"
#include "tests/support/zenoh_wire.hpp"

namespace strell_core::daemon {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime(1000s);

// `alias` is the name that requests use, `file` the model's own name. Without an alias the entry
// has no Serving, so it can't answer for a model however well its file name fits.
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

    // 100 tokens in 2.0 seconds give 50 per second. The rate, the first-token time and the serving
    // moment each carry their own time, because a later record may renew one without the others.
    record_inference(last, usage("coder", "openai", UsageTiming{100, 2.0}, 0.25), desired, t0);
    EXPECT_EQ(last.serving_model, "coder");
    EXPECT_EQ(last.serving_at, t0);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 50.0f);
    EXPECT_EQ(last.tokens_at, t0);
    EXPECT_EQ(last.ttft_ms, 0.25);
    EXPECT_EQ(last.ttft_at, t0);

    // The same model without figures keeps what the last answer measured.
    record_inference(last, usage("coder", "openai", UsageTiming{7, 0.0}), desired, t0 + 1s);
    // Seven tokens in 0.0 seconds yield no rate, so 50.0 and its time t0 stay while serving_at
    // moves on to t0 + 1s.
    EXPECT_EQ(last.serving_at, t0 + 1s);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 50.0f);
    EXPECT_EQ(last.tokens_at, t0);
    EXPECT_EQ(last.ttft_ms, 0.25);

    // Another model starts from nothing, then takes its own rate.
    record_inference(last, usage("small", "openai"), desired, t0 + 2s);
    EXPECT_EQ(last.serving_model, "small");
    // A change of model clears the rate and the first-token time; otherwise the old model's speed
    // would be reported under the new name.
    EXPECT_EQ(last.tokens_per_second, 0.0f);
    EXPECT_FALSE(last.ttft_ms);
    record_inference(last, usage("small", "openai", UsageTiming{30, 4.0}, 0.5), desired, t0 + 3s);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 7.5f);
    EXPECT_EQ(last.tokens_at, t0 + 3s);
    EXPECT_EQ(last.ttft_at, t0 + 3s);

    // Speech-to-text answers say nothing about the language model's speed.
    UsageRecord speech = usage("whisper", "local", UsageTiming{1, 1.0});
    // Counted as a language model, this record would set the model to `whisper` and the rate to
    // 1.0; it has to be dropped as a whole, its time included.
    speech.kind = UsageRecord::Kind::Transcription;
    record_inference(last, speech, desired, t0 + 4s);
    EXPECT_EQ(last.serving_model, "small");
    EXPECT_EQ(last.serving_at, t0 + 3s);
    EXPECT_FLOAT_EQ(last.tokens_per_second, 7.5f);
}

// The match is on the whole word and on case, so the near misses `Local`, `peers` and `loca` count
// as cloud, as does an empty destination.
TEST(RecentInference, DestinationKinds) {
    const std::pair<const char*, const char*> cases[] = {
        {"peer", "peer"},   {"local", "local"}, {"Local", "cloud"}, {"peers", "cloud"},
        {"loca", "cloud"},  {"", "cloud"},      {"anthropic", "cloud"},
    };
    for (const auto& [destination, kind] : cases) EXPECT_EQ(destination_kind(destination), kind) << destination;
}

// Three entries besides p-coder fit `coder` in some way and must be passed over: p-old isn't
// installed, p-stem has no alias, and p-speech serves the alias as a transcriber.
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
    // The id from the local request before must be cleared, since a peer's answer comes from no
    // pipeline of this device.
    EXPECT_FALSE(last.serving_pipeline_id);

    record_inference(last, usage("other", "local"), desired, t0);
    EXPECT_FALSE(last.serving_pipeline_id);
}

TEST(RecentInference, TwoPipelinesUnderOneAliasNameNeither) {
    log::Capture logs{"strell_core::daemon"};
    state::DesiredState desired;
    desired.pipelines = {llm("p-a", "a.gguf", "coder"), llm("p-b", "b.gguf", "coder")};
    RecentInference last;
    // Set beforehand so that the check proves the id is cleared, not merely left at its default.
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
    // Three requests and 120 + 30 = 150 tokens: the request without timing still counts, and the
    // destination doesn't split the totals.
    EXPECT_EQ(totals.by_model["coder"], (ModelUsage{3, 150}));
    EXPECT_EQ(totals.by_model["small"], (ModelUsage{1, 5}));
}

// ---- the model-results channel ----

state::Session session_of(std::string device) {
    state::Session s;
    s.identity.device_id = std::move(device);
    return s;
}

state::PipelineEntry speech(std::string id, std::string alias) {
    state::AudioTranscriber stt;
    stt.pipeline_id = std::move(id);
    // Reads stt.pipeline_id, not `id`, which has been moved from by now.
    stt.model_name = stt.pipeline_id + ".bin";
    stt.serving = state::SttServing{std::move(alias), {}, std::nullopt};
    return {stt, true, false};
}

UsageRecord transcription(std::string model) {
    UsageRecord r;
    r.kind = UsageRecord::Kind::Transcription;
    r.model = std::move(model);
    r.location = "local";
    r.audio_bytes = 48000;
    r.duration = 0.5;
    return r;
}

// 2024-05-01T12:00:00.5Z.
const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h + 500ms;

// A streamed cloud request with its counts from the reply's usage.
UsageRecord cloud_request() {
    // The 1.234567 seconds are used twice in the expected record: in full for the end time,
    // rounded to 1.23 for the duration. The first-token time of 250.0 doesn't appear there.
    UsageRecord r = usage("gpt-4.1", "openai", UsageTiming{40, 1.234567}, 250.0);
    r.tokens_prompt = 12;
    r.prompt_length = 345;
    r.stream = true;
    r.start = kStart;
    return r;
}

// Compared as text, so field order and number format count as well. Two tests share it, and the
// length bytes in the wire test depend on its size.
const std::string kCloudResults =
    R"({"model_id":"gpt-4.1","model_type":"generation","sub_model_type":"text_generation",)"
    R"("model_output_type":"text","model_output":"stats_only","model_output_confidence":1.0,)"
    R"("model_output_start_time":"2024-05-01T12:00:00.5Z","model_output_end_time":"2024-05-01T12:00:01.734567Z",)"
    R"("model_output_duration":1.23,"model_output_metadata":{"tokens_generated":40,"tokens_prompt":12,)"
    R"("prompt_length":345,"location":"openai","stream":true,"token_source":"usage","source":"serving_proxy"}})";

TEST(UsagePublication, KeyedByWhereTheRequestWasServed) {
    state::DesiredState desired;
    // s-b stands before s-a in the list, yet s-a is the transcriber in service, so first place
    // doesn't decide.
    desired.pipelines = {llm("p-coder", "coder-v2.gguf", "coder"), speech("s-b", "other"), speech("s-a", "talk")};
    state::Session routed = session_of("d1");
    // A route from the session replaces the default key pattern, with `{mid}` filled by the
    // pipeline id.
    routed.routes.model_results = "org/o1/{mid}/results";
    const struct Case {
        const char* name;
        UsageRecord record;
        std::optional<state::Session> session;
        std::optional<std::string> key;
    } cases[] = {
        {"cloud", usage("gpt-4.1", "openai"), session_of("d1"), "vexel/devices/d1/models/openai/results"},
        {"peer", usage("coder", "peer"), session_of("d1"), "vexel/devices/d1/models/peer/results"},
        {"local", usage("coder", "local"), session_of("d1"), "vexel/devices/d1/models/p-coder/results"},
        {"local, routed", usage("coder", "local"), routed, "org/o1/p-coder/results"},
        {"local, served by nobody", usage("small", "local"), session_of("d1"), std::nullopt},
        {"speech", transcription("talk"), session_of("d1"), "vexel/devices/d1/models/s-a/results"},
        // s-b is set to serve, but speech serves one model at a time: s-a.
        {"speech of the one not serving", transcription("other"), session_of("d1"), std::nullopt},
        {"not enrolled", usage("gpt-4.1", "openai"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<UsagePublication> p = publish_usage(desired, c.session, c.record);
        EXPECT_EQ(p ? std::optional<std::string>(p->key) : std::nullopt, c.key) << c.name;
    }
}

TEST(UsagePublication, TheRecordHoldsCountsTimesTheModelAndWhereOnly) {
    const state::DesiredState desired;
    const auto cloud = publish_usage(desired, session_of("d1"), cloud_request());
    ASSERT_TRUE(cloud);
    EXPECT_EQ(json::write_compact(cloud->record), kCloudResults);

    // A whole reply without usage: neither count is known.
    UsageRecord whole = usage("gpt-4.1", "openai");
    whole.start = kStart;
    whole.duration = 2.005;
    const auto uncounted = publish_usage(desired, session_of("d1"), whole);
    ASSERT_TRUE(uncounted);
    // Unknown token counts are written as null, not as 0, which would claim that nothing was
    // generated.
    EXPECT_EQ(json::write_compact(uncounted->record.model_output_metadata),
              R"({"tokens_generated":null,"tokens_prompt":null,"prompt_length":0,"location":"openai",)"
              R"("stream":false,"token_source":"usage","source":"serving_proxy"})");
    // 12:00:00.5 plus 2.005 seconds: the end uses the unrounded duration.
    EXPECT_EQ(uncounted->record.model_output_end_time, "2024-05-01T12:00:02.505Z");

    state::DesiredState speaking;
    // A local record needs a pipeline to name in its key, so the transcriber must be in the state
    // for anything to be published.
    speaking.pipelines = {speech("s-a", "talk")};
    UsageRecord heard = transcription("talk");
    heard.start = kStart;
    const auto spoken = publish_usage(speaking, session_of("d1"), heard);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(json::write_compact(spoken->record),
              R"({"model_id":"talk","model_type":"audio_transcription","sub_model_type":"speech_to_text",)"
              R"("model_output_type":"text","model_output":"stats_only","model_output_confidence":1.0,)"
              R"("model_output_start_time":"2024-05-01T12:00:00.5Z","model_output_end_time":"2024-05-01T12:00:01Z",)"
              R"("model_output_duration":0.5,"model_output_metadata":{"audio_bytes":48000,"location":"local",)"
              R"("source":"serving_proxy"}})");

    // Durations round half away from zero; an end the clock can't hold sends nothing.
    const std::pair<double, double> rounded[] = {{0.005, 0.01}, {0.004, 0.0}, {12.3456, 12.35}, {3600.0, 3600.0}};
    for (const auto& [seconds, shown] : rounded) {
        whole.duration = seconds;
        EXPECT_EQ(publish_usage(desired, session_of("d1"), whole)->record.model_output_duration, shown) << seconds;
    }
    // 1e300 seconds overflows the clock's range, and infinity and NaN give no end time either;
    // converting such values to integer ticks unchecked would be undefined behaviour.
    for (double seconds : {1e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        whole.duration = seconds;
        EXPECT_FALSE(publish_usage(desired, session_of("d1"), whole)) << seconds;
    }
}

using Bytes = transport::zenoh::Bytes;
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UsagePublication, OneRecordOnTheWireAsTheClientSendsItAndTheRouterReadsIt) {
    namespace zenoh = transport::zenoh;
    namespace wire = strell_test_support::zenoh_wire;
    const auto published = publish_usage(state::DesiredState{}, session_of("d1"), cloud_request());
    ASSERT_TRUE(published);
    // The key as publish_model_results completes it, at the request's start.
    const std::string key = published->key + "/1714564800500000000";
    const std::string payload = json::write_compact(published->record);
    // Stops here if the record's text has changed, because the byte counts below hold for exactly
    // this text.
    ASSERT_EQ(payload, kCloudResults);

    // Reliable FRAME SN 7; PUSH with N: scope 0, the 58-byte key; PUT with
    // the 471-byte record (VLE d7 03).
    Bytes golden = {0x25, 0x07, 0x3d, 0x00, 0x3a};
    const Bytes key_bytes = text_bytes(key);
    golden.insert(golden.end(), key_bytes.begin(), key_bytes.end());
    // The length comes in groups of seven bits, lowest first: d7 holds 87 with the continue bit
    // set, 03 holds 3 * 128 = 384, together 471.
    golden.insert(golden.end(), {0x01, 0xd7, 0x03});
    const Bytes record_bytes = text_bytes(kCloudResults);
    golden.insert(golden.end(), record_bytes.begin(), record_bytes.end());

    zenoh::Writer w;
    zenoh::encode_frame_header(w, true, 7);
    zenoh::encode(w, zenoh::Push{zenoh::WireExpr{0, key, false}, false, text_bytes(payload)});
    EXPECT_EQ(w.bytes(), golden);

    // Decodes the hand-built bytes, not the writer's output, so a mistake in the encoder can't
    // affect this half of the test.
    const auto batch = wire::decode_client_batch(golden);
    ASSERT_EQ(batch.size(), 1u);
    const auto& frame = std::get<wire::Frame>(batch[0]);
    EXPECT_EQ(frame.sn, 7u);
    const auto net = wire::decode_network(frame.body);
    ASSERT_EQ(net.size(), 1u);
    const auto& put = std::get<wire::PushPut>(net[0]);
    // With scope 0 there is no declared prefix, so the suffix is the whole key.
    EXPECT_EQ(put.suffix, key);
    EXPECT_EQ(put.payload, record_bytes);
}

}  // namespace
}  // namespace strell_core::daemon
