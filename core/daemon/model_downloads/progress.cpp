/*
 * Turns a download's byte counts into a smoothed rate and a percent given out only in steps. Both
 * are worked out against the previous values kept in the caller's DownloadProgress, so one record
 * must serve one download throughout.
 */
#include "core/daemon/model_downloads/progress.hpp"

#include <algorithm>

namespace strell_core::daemon::model_downloads {

void update_download_rate(DownloadProgress& record, std::chrono::steady_clock::time_point now, std::uint64_t bytes) {
    if (record.sampled_at) {
        const double elapsed =
            now < *record.sampled_at ? 0.0 : std::chrono::duration<double>(now - *record.sampled_at).count();
        // The old sample stays, so frequent messages add up until a full second has passed.
        if (elapsed < 1.0) return;
        const double gained = bytes > record.sampled_bytes ? static_cast<double>(bytes - record.sampled_bytes) : 0.0;
        const double rate = gained / elapsed;
        // With 100 so far and a new rate of 200, this gives 0.3 * 200 + 0.7 * 100 = 130.
        record.bytes_per_sec = record.bytes_per_sec == 0 ? rate : 0.3 * rate + 0.7 * record.bytes_per_sec;
    }
    record.sampled_at = now;
    record.sampled_bytes = bytes;
}

std::optional<std::uint8_t> take_download_progress(DownloadProgress& record, std::chrono::steady_clock::time_point now,
                                                   std::uint64_t bytes_done, std::optional<std::uint64_t> total) {
    record.done_bytes = bytes_done;
    record.total_bytes = total.value_or(0);
    update_download_rate(record, now, bytes_done);
    if (record.total_bytes == 0) return std::nullopt;
    // A body longer than announced fails its size check; until then it
    // shows as whole rather than past 100 (or wrapped round).
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes_done) * 100 / record.total_bytes;
    const auto pct = static_cast<std::uint8_t>(std::min<unsigned __int128>(scaled, 100));
    // After 10 was shown, 14 waits and 15 is due; after 98, 99 waits and 100 is due.
    const bool due = pct != record.pct && (pct >= 100 || pct >= record.pct + 5);
    if (!due) return std::nullopt;
    record.pct = pct;
    return pct;
}

}  // namespace strell_core::daemon::model_downloads
