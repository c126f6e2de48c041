#include "core/daemon/loop_helpers.hpp"

#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/transport/keys.hpp"

namespace strell_core::daemon {

namespace {
constexpr const char* kTarget = "strell_core::daemon";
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
            LOG_WARN(kTarget, "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null",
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

std::chrono::seconds refresh_retry_delay(std::uint32_t failures) {
    const auto shifted = kRefreshRetryBase * (std::int64_t{1} << std::min(failures, kRefreshRetryMaxShift));
    return std::min<std::chrono::seconds>(shifted, kRefreshRetryCap);
}

std::string change_retry_key(std::string_view tool, const std::optional<std::string>& part,
                             const std::optional<std::string>& folder) {
    std::string key(tool);
    key.push_back('/');
    if (part) key.append(*part);
    key.push_back('/');
    if (folder) key.append(*folder);
    return key;
}

bool change_is_due(const ChangeRetryTable& table, const std::string& key, SteadyTime now) {
    auto it = table.find(key);
    if (it == table.end()) return true;
    return now + kChangeDueSlack >= it->second;
}

std::optional<std::string> settled_name(SightingTable& sightings, const std::set<std::string>& seen) {
    std::erase_if(sightings, [&](const auto& entry) { return !seen.contains(entry.first); });
    std::optional<std::string> settled;
    // `seen` is ordered byte-wise, so the first name that settles is the smallest.
    for (const auto& name : seen) {
        std::uint8_t& count = sightings[name];
        if (count < UINT8_MAX) ++count;
        if (count > 1 && !settled) settled = name;
    }
    return settled;
}

std::string model_results_key(const state::Routes& routes, std::string_view device_id, std::string_view model) {
    if (routes.model_results) return transport::fill_route(*routes.model_results, "{mid}", model);
    return transport::model_results_key(device_id, model);
}

std::string write_notice(const Notice& notice) { return json::write_compact(notice); }

std::string join_json_strings(const std::optional<boost::json::value>& value) {
    std::string out;
    if (!value || !value->is_object()) return out;
    bool first = true;
    for (const auto& member : value->as_object()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(member.key());
    }
    return out;
}

}  // namespace strell_core::daemon
