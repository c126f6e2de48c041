#pragma once
// The main loop's record of one download under way: the bytes so far, the
// smoothed rate and the percent last shown. The status shows a downloading
// model from it; the loop feeds it every progress message of the download.

#include <chrono>
#include <cstdint>
#include <optional>

namespace strell_core::daemon::model_downloads {

struct DownloadProgress {
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;  // 0 when no length was announced
    double bytes_per_sec = 0;       // 0 while there is no estimate
    std::uint8_t pct = 0;           // the percent last shown and published
    // The sample the next rate is measured from.
    std::optional<std::chrono::steady_clock::time_point> sampled_at;
    std::uint64_t sampled_bytes = 0;
};

// Feeds one sample into the rate: samples less than a second after the last
// one change nothing; the first estimate is taken whole, later ones weigh
// 0.3 against 0.7 of the estimate so far.
void update_download_rate(DownloadProgress& record, std::chrono::steady_clock::time_point now, std::uint64_t bytes);

// Takes one progress message in (bytes, rate). Returns the percent to show
// and publish when one is due: the total is known, and the percent differs
// from the last one shown and is 100 or at least 5 points past it.
std::optional<std::uint8_t> take_download_progress(DownloadProgress& record, std::chrono::steady_clock::time_point now,
                                                   std::uint64_t bytes_done, std::optional<std::uint64_t> total);

}  // namespace strell_core::daemon::model_downloads
