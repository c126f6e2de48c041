#include "core/daemon/telemetry/usage.hpp"

#include "core/log/log.hpp"

namespace strell_core::daemon {

namespace {
constexpr const char* kUsageTarget = "strell_core::daemon";
}

void add_usage_record(UsageTotals& totals, const UsageRecord& record) {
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
    if (recent.serving_model != record.model) {
        recent.tokens_per_second = 0.0f;
        recent.ttft_ms.reset();
    }
    recent.serving_model = record.model;
    recent.serving_at = now;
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
    if (kind == "local") recent.serving_pipeline_id = serving_pipeline_for_alias(desired, record.model);
    else recent.serving_pipeline_id.reset();
}

}  // namespace strell_core::daemon
