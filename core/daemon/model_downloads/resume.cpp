/*
 * Starts the downloads of desired models again, unless too many counted restarts lie close
 * together. Candidates already in the registry are dropped first; a counted run then reads the
 * marker's times on the blocking pool and either sets the hold and stops, or writes the marker
 * anew with the current time added. Each candidate left goes through start_or_join_download, after
 * which the pipeline's saved commands join its entry as waiters. The scope is mostly references,
 * so what they name must outlive the coroutine.
 */
#include "core/daemon/model_downloads/resume.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "core/daemon/model_downloads/on_disk.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::daemon::model_downloads {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResumeTarget = kModelDownloadsTarget;

}  // namespace

std::vector<std::uint64_t> read_resume_times(std::string_view text) {
    std::vector<std::uint64_t> times;
    while (!text.empty()) {
        // Without a newline `end` is npos and the line is all that remains, so "100\n200" gives
        // both 100 and 200.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (auto t = parse_decimal_text(line)) times.push_back(*t);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return times;
}

asio::awaitable<void> resume_interrupted_downloads(ResumeScope scope, bool counts) {
    std::vector<ResumeCandidate> candidates = resume_candidates(scope.desired);
    drop_known_downloads(candidates, scope.registry.downloads);
    // Leaving here keeps the marker as it was, so a restart with nothing to download doesn't count
    // towards the limit.
    if (candidates.empty() || !scope.onboarded || scope.removed_from_control) co_return;

    if (counts) {
        const fs::path marker = paths::state_dir(scope.root) / kResumeMarkerFile;
        // A clock before 1970 becomes 0; converted directly, a negative value would wrap to a huge
        // one.
        const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(scope.clock.unix_seconds(), 0));
        // A marker that can't be read gives an empty text, which means no earlier restarts.
        auto read = [marker] {
            auto bytes = fsutil::read_whole_file(marker);
            return bytes ? std::move(*bytes) : std::string();
        };
        std::string text;
        try {
            std::string got = co_await scope.launch.pool->run(std::move(read));
            text = std::move(got);
        } catch (const std::exception&) {
        }
        const std::uint64_t window = scope.settings.window_secs;
        const std::vector<std::uint64_t> recorded = read_resume_times(text);
        const std::vector<std::uint64_t> recent = recent_resume_times(recorded, now, window);

        if (recent.size() >= scope.settings.limit) {
            const std::uint64_t oldest = *std::min_element(recent.begin(), recent.end());
            // With a window of 600, now 1000 and recent times 500, 700 and 900, the oldest leaves
            // in 600 - (1000 - 500) = 100 seconds, so retry_at is 1100. The held-back attempt
            // itself isn't recorded.
            const std::uint64_t wait_secs = window - (now - oldest);
            LOG_INFO(kResumeTarget, "interrupted downloads held back after repeated crashes; restarting them later",
                     {"count", std::to_string(candidates.size())}, {"wait_secs", std::to_string(wait_secs)});
            scope.hold.deadline = scope.clock.now() + std::chrono::seconds(wait_secs);
            scope.hold.retry_at = now + wait_secs;
            co_return;
        }

        std::string lines;
        // Only recent times are kept, fewer than the limit at this point, so the file doesn't grow
        // from run to run. It is written before the downloads start, so a crash during one finds
        // this restart already counted.
        for (std::uint64_t t : recent) lines.append(std::to_string(t)).push_back('\n');
        lines.append(std::to_string(now));
        auto write = [marker, lines] {
            errno = 0;
            std::ofstream out(marker, std::ios::binary | std::ios::trunc);
            out << lines;
            // Closed before the test below, since buffered bytes may fail to reach the file only
            // now. A failure that sets no errno is reported as EIO.
            out.close();
            return out ? std::string() : std::error_code(errno ? errno : EIO, std::generic_category()).message();
        };
        std::string failed;
        try {
            std::string got = co_await scope.launch.pool->run(std::move(write));
            failed = std::move(got);
        } catch (const std::exception& e) {
            failed = e.what();
        }
        // A marker that can't be written doesn't stop the downloads.
        if (!failed.empty()) LOG_WARN(kResumeTarget, "download resume marker not written", {"error", failed});
    }

    for (const ResumeCandidate& c : candidates) {
        LOG_INFO(kResumeTarget, "restarting interrupted download: " + c.model_name);
        start_or_join_download(scope.registry, scope.launch, c.pipeline_id, c.model_name, std::nullopt);
        // The deploys that waited for it when the last run ended get its answer.
        auto saved = scope.desired.waiting_commands.find(c.pipeline_id);
        // Looked up after the start, which has put the entry there. Ids it already holds are
        // skipped, so no command is listed twice.
        auto running = scope.registry.downloads.find(c.pipeline_id);
        if (saved == scope.desired.waiting_commands.end() || running == scope.registry.downloads.end()) continue;
        std::vector<std::string>& waiters = running->second.waiters;
        for (const std::string& id : saved->second)
            if (std::find(waiters.begin(), waiters.end(), id) == waiters.end()) waiters.push_back(id);
    }
}

}  // namespace strell_core::daemon::model_downloads
