/*
 * Turns each finished request into three things that do not depend on one another: running totals
 * per model, the figures of the latest request, and a publication for the results channel.
 * record_inference and publish_usage both need to know which local pipeline answered, and both
 * resolve a generation request through serving_pipeline_for_alias. The state is passed in by the
 * caller, and nothing here takes a lock. A publication is given up whole when its key or its end
 * time cannot be worked out.
 */
#include "core/daemon/telemetry/usage.hpp"

#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

#include "core/log/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/state/pipeline_ops.hpp"
#include "core/transport/keys.hpp"

namespace strell_core::daemon {

namespace {

constexpr const char* kUsageTarget = "strell_core::daemon";

// The part of the results key that names what served the request.
std::optional<std::string> served_by(const state::DesiredState& desired, const UsageRecord& record) {
    if (record.location != "local") return record.location;
    if (record.kind == UsageRecord::Kind::Generation) return serving_pipeline_for_alias(desired, record.model);
    const state::PipelineEntry* speech = state::serving_speech_pipeline(desired.pipelines);
    // A speech record counts as served here only if its model is the alias of the serving speech
    // pipeline; otherwise there is no id to build a key from.
    if (!speech || state::serving_alias(speech->pipeline) != record.model) return std::nullopt;
    return state::pipeline_id(speech->pipeline);
}

// `seconds` after `start`; none when the clock can't hold the sum.
std::optional<std::chrono::system_clock::time_point> later_by(std::chrono::system_clock::time_point start,
                                                              double seconds) {
    using Clock = std::chrono::system_clock;
    // Seconds become clock ticks: with a nanosecond clock, 2.5 seconds are 2,500,000,000 ticks.
    const double ticks = seconds * static_cast<double>(Clock::period::den) / static_cast<double>(Clock::period::num);
    // Just inside the clock's range, which as a double rounds up past it.
    constexpr double kBound = 0.999 * static_cast<double>(std::numeric_limits<Clock::rep>::max());
    // The sum is tested as a double before any integer is made, because rounding or adding out of
    // range would have no defined result. The isfinite test is needed for a NaN, which would pass
    // the comparison.
    const double sum = static_cast<double>(start.time_since_epoch().count()) + ticks;
    if (!std::isfinite(ticks) || std::abs(sum) >= kBound) return std::nullopt;
    return start + Clock::duration(static_cast<Clock::rep>(std::llround(ticks)));
}

// Null says the count is unknown, which a reader can tell from a counted 0.
boost::json::value count_or_null(const std::optional<std::uint64_t>& n) {
    return n ? boost::json::value(*n) : boost::json::value(nullptr);
}

boost::json::object usage_metadata(const UsageRecord& record) {
    boost::json::object m;
    if (record.kind == UsageRecord::Kind::Generation) {
        m["tokens_generated"] = count_or_null(record.tokens_generated);
        m["tokens_prompt"] = count_or_null(record.tokens_prompt);
        m["prompt_length"] = record.prompt_length;
        m["location"] = record.location;
        m["stream"] = record.stream;
        m["token_source"] = record.token_source;
    } else {
        m["audio_bytes"] = record.audio_bytes;
        m["location"] = record.location;
    }
    m["source"] = "serving_proxy";
    return m;
}

}  // namespace

void add_usage_record(UsageTotals& totals, const UsageRecord& record) {
    // The first record of a model creates a zeroed entry. A request without a token count still
    // counts as a request: one with 40 tokens and one with none give 2 requests and 40 tokens.
    ModelUsage& usage = totals.by_model[record.model];
    ++usage.requests;
    usage.generated_tokens += record.tokens_generated.value_or(0);
}

std::string_view destination_kind(std::string_view destination) {
    if (destination == "peer") return "peer";
    if (destination == "local") return "local";
    return "cloud";
}

std::optional<std::string> serving_pipeline_for_alias(const state::DesiredState& desired, std::string_view alias) {
    const std::string* found = nullptr;
    // The loop runs on after a match, since only a second match shows that the alias is ambiguous.
    for (const auto& entry : desired.pipelines) {
        const auto* llm = std::get_if<state::LanguageModel>(&entry.pipeline);
        if (!llm || !entry.installed || !state::has_serving_settings(entry.pipeline)) continue;
        if (state::serving_alias(entry.pipeline) != alias) continue;
        if (found) {
            LOG_WARN(kUsageTarget, "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null",
                     {"alias", alias});
            return std::nullopt;
        }
        found = &llm->pipeline_id;
    }
    if (!found) return std::nullopt;
    return *found;
}

void record_inference(RecentInference& recent, const UsageRecord& record, const state::DesiredState& desired,
                      SteadyTime now) {
    if (record.kind == UsageRecord::Kind::Transcription) return;
    // Must come before serving_model is overwritten below. The first record also takes this
    // branch, as an empty optional differs from every string.
    if (recent.serving_model != record.model) {
        recent.tokens_per_second = 0.0f;
        recent.ttft_ms.reset();
    }
    recent.serving_model = record.model;
    recent.serving_at = now;
    // 120 tokens in 4 seconds give 30 per second. Without a count or a positive duration, the same
    // model's earlier speed stays with its older instant, so it can still go stale.
    if (record.tokens_generated && record.duration > 0.0) {
        recent.tokens_per_second = static_cast<float>(*record.tokens_generated) / static_cast<float>(record.duration);
        recent.tokens_at = now;
    }
    if (record.ttft_ms) {
        recent.ttft_ms = record.ttft_ms;
        recent.ttft_at = now;
    }
    const std::string_view kind = destination_kind(record.location);
    recent.last_placement = std::string(kind);
    // Worked out again for each record, so an id from an earlier local request does not linger
    // once a peer or cloud provider answers.
    if (kind == "local") recent.serving_pipeline_id = serving_pipeline_for_alias(desired, record.model);
    else recent.serving_pipeline_id.reset();
}

std::optional<UsagePublication> publish_usage(const state::DesiredState& desired,
                                              const std::optional<state::Session>& session, const UsageRecord& record) {
    if (!session) return std::nullopt;
    const std::optional<std::string> model = served_by(desired, record);
    if (!model) return std::nullopt;
    const std::optional<std::chrono::system_clock::time_point> end = later_by(record.start, record.duration);
    if (!end) return std::nullopt;

    const bool generation = record.kind == UsageRecord::Kind::Generation;
    UsagePublication out;
    out.key = transport::model_results_key_for(session->identity.device_id, session->routes.model_results, *model);
    transport::ModelResults& r = out.record;
    // The name the request used; for a local request the key holds the pipeline id instead.
    r.model_id = record.model;
    r.model_type = generation ? "generation" : "audio_transcription";
    r.sub_model_type = generation ? "text_generation" : "speech_to_text";
    r.model_output_type = "text";
    r.model_output = "stats_only";
    r.model_output_confidence = 1.0f;
    r.model_output_start_time = format_rfc3339_utc(record.start);
    r.model_output_end_time = format_rfc3339_utc(*end);
    // Rounded to hundredths, so 1.237 becomes 1.24; the end time above comes from the unrounded
    // duration.
    r.model_output_duration = std::round(record.duration * 100.0) / 100.0;
    r.model_output_metadata = usage_metadata(record);
    return out;
}

}  // namespace strell_core::daemon
