/*
 * Computes the loop's capped retry delay and turns records into text; the sighting counts live in
 * the caller's table between calls.
 */
#include "core/daemon/loop_helpers.hpp"

#include "core/json/write.hpp"

namespace strell_core::daemon {

std::chrono::seconds refresh_retry_delay(std::uint32_t failures) {
    // The shift stops at 6, so a large failure count can't overflow it: 2 failures give 60 s, 6
    // give 960 s, cut to 600 below.
    const auto shifted = kRefreshRetryBase * (std::int64_t{1} << std::min(failures, kRefreshRetryMaxShift));
    return std::min<std::chrono::seconds>(shifted, kRefreshRetryCap);
}

std::optional<std::string> settled_name(SightingTable& sightings, const std::set<std::string>& seen) {
    std::erase_if(sightings, [&](const auto& entry) { return !seen.contains(entry.first); });
    std::optional<std::string> settled;
    // `seen` is ordered byte-wise, so the first name that settles is the smallest.
    for (const auto& name : seen) {
        std::uint8_t& count = sightings[name];
        // Stops at 255, as wrapping to 0 would make a long-seen name look new.
        if (count < UINT8_MAX) ++count;
        // No early exit here: the later names still need their counts raised.
        if (count > 1 && !settled) settled = name;
    }
    return settled;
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
