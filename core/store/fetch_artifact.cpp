/*
 * Downloads build files, one fetch at a time for each pair of address and digest, and holds off
 * repeats after a digest mismatch. fetch_artifact forms the address, waits for its turn, then
 * either returns the remembered error or downloads to the place archive_path picks. The memory is
 * a process-wide map, so separate calls share it and a restart clears it. A new digest is a new
 * entry and starts without a wait.
 */
#include "core/store/fetch_artifact.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/store/engine_folder.hpp"

namespace strell_core::store {

namespace fs = std::filesystem;

namespace {

using SteadyTime = runtime::Clock::SteadyTime;

// One file's fetches: their turn, and its last digest failure. `failed` is
// touched only while the turn is held.
struct FileFetches {
    // A single permit: a second caller waits, then sees what the first one recorded.
    runtime::Semaphore turn{1};
    struct Failure {
        CoreError error;
        SteadyTime retry_at;
        std::uint32_t in_a_row = 0;
    };
    std::optional<Failure> failed;
};

// By address and digest, for the life of the process.
std::shared_ptr<FileFetches> fetches_of(const std::string& url, const std::string& sha256) {
    // `mu` covers only the map; an entry's contents are guarded by its own turn. Entries are not
    // erased.
    static std::mutex mu;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<FileFetches>> files;
    std::lock_guard lk(mu);
    std::shared_ptr<FileFetches>& slot = files[{url, sha256}];
    if (!slot) slot = std::make_shared<FileFetches>();
    return slot;
}

std::chrono::milliseconds digest_wait(const BuildContext& ctx, std::uint32_t in_a_row) {
    std::chrono::milliseconds wait = ctx.digest_retry_first;
    // With 10 minutes first and 6 hours at most, failures 1, 2 and 3 wait 10, 20 and 40 minutes,
    // the sixth 320, and the seventh is cut from 640 to 360. Stopping at the maximum also keeps a
    // long run from overflowing.
    for (std::uint32_t i = 1; i < in_a_row && wait < ctx.digest_retry_max; ++i) wait *= 2;
    return std::min(wait, ctx.digest_retry_max);
}

std::string whole_seconds(std::chrono::steady_clock::duration d) {
    // Rounded up, so 200 ms left shows as "1s" and not "0s".
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

std::string artifact_url(std::string_view base, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(base) + "/" + std::string(path);
}

// Takes the last component with either slash as separator: "a/b\c.zip" gives "c.zip" and "x/."
// gives "x". The result holds no separator and is never empty, "." or "..", so it adds exactly one
// component.
std::string artifact_file_name(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto cut = path.find_first_of("/\\");
        const std::string_view part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    while (!parts.empty() && parts.back() == ".") parts.pop_back();
    if (parts.empty() || parts.back() == "..") return "artifact";
    return std::string(parts.back());
}

fs::path archive_path(const fs::path& engine_folder, const fs::path& destination, std::string_view path) {
    // For engine folder /e/m and file x.zip, an install in place uses /e/.x.zip and any other
    // destination /e/.next-x.zip, so the two downloads don't overwrite each other.
    const std::string name =
        std::string(same_folder(engine_folder, destination) ? "." : ".next-") + artifact_file_name(path);
    // The folder without trailing separators or "." at its end, so its last
    // component is its own name.
    fs::path folder;
    for (const auto& c : engine_folder)
        if (!c.empty() && c != ".") folder /= c;
    // An empty path or a root has no name of its own to sit beside, so the archive goes inside it.
    if (!folder.has_filename() || folder == folder.root_path()) return folder / name;
    return folder.parent_path() / name;
}

// The parameters are taken by value because the coroutine uses them after it has been suspended.
boost::asio::awaitable<Result<fs::path>> fetch_artifact(BuildContext ctx, ArtifactRef entry, fs::path engine_folder,
                                                        fs::path destination) {
    const std::string url = artifact_url(artifact_base(), entry.path);
    const std::shared_ptr<FileFetches> file = fetches_of(url, entry.sha256);
    runtime::Semaphore::Permit turn = co_await file->turn.acquire();
    const runtime::Clock& clock = *ctx.manifest.clock;
    // Tested only once the turn is held, so a caller that queued behind a failing download gets
    // its error instead of repeating it.
    if (file->failed && clock.now() < file->failed->retry_at) {
        LOG_INFO("strell_core::store", "build file not downloaded again yet: it didn't match its checksum last time",
                 {"url", download::redacted_url_text(url)},
                 log::Field::raw("retry_in", whole_seconds(file->failed->retry_at - clock.now())));
        co_return unexpected(file->failed->error);
    }
    LOG_INFO("strell_core::store", "downloading artifact", {"url", download::redacted_url_text(url)});
    fs::path archive = archive_path(engine_folder, destination, entry.path);
    auto done = co_await download::download_with_timeout(ctx.client, url, entry.sha256, archive, *ctx.pool,
                                                         ctx.download);
    if (!done) {
        // Only a mismatch starts a wait. Other errors leave the earlier record as it was, with its
        // count, and the next call may try at once.
        if (done.error().kind() == CoreError::Kind::ChecksumMismatch) {
            const std::uint32_t in_a_row = file->failed ? file->failed->in_a_row + 1 : 1;
            file->failed = FileFetches::Failure{done.error(), clock.now() + digest_wait(ctx, in_a_row), in_a_row};
        }
        co_return unexpected(std::move(done.error()));
    }
    // A success ends the run, so a later mismatch starts again from the first wait.
    file->failed.reset();
    co_return archive;
}

}  // namespace strell_core::store
