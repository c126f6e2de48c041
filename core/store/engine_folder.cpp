/*
 * Installs builds into engine folders in an order that lets an interrupted step be recognised
 * later. The checksum marker is removed before other files change and written back last, and the
 * staging functions also remove it first. Claims sit in one mutex-guarded list for the process:
 * claim_engine_folder adds a folder, and the claim's destructor takes it out. They live in memory,
 * so they do not hold off another process.
 */
#include "core/store/engine_folder.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/base/text.hpp"

namespace strell_core::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderTarget = "strell_core::store";

// `mu` guards `folders`. Entries are compared with same_folder, so two spellings of one path count
// as one claim.
struct ClaimList {
    std::mutex mu;
    std::vector<fs::path> folders;
};

ClaimList& claims() {
    static ClaimList list;
    return list;
}

// Works on the text of the path alone: "/a//b/./" and "/a/b" both give "/", "a", "b". Links are
// not followed and ".." is kept, so "a/../b" and "b" stay different.
std::vector<fs::path> folder_components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

bool is_link(const fs::directory_entry& e, std::error_code& ec) { return e.is_symlink(ec); }

}  // namespace

std::optional<std::string> read_marker(const fs::path& path) {
    auto bytes = fsutil::read_whole_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(text::trim_unicode_space(*bytes));
}

std::optional<std::string> marker_text(const std::optional<std::string>& read) {
    if (!read || read->empty()) return std::nullopt;
    return read;
}

std::error_code write_marker(const fs::path& path, std::string_view text) {
    return fsutil::write_file_creating_dirs(path, text);
}

std::optional<std::string> read_artifact_sha256(const fs::path& folder) { return read_marker(folder / kSha256Marker); }

std::optional<std::string> read_artifact_build(const fs::path& folder) {
    return marker_text(read_marker(folder / kBuildMarker));
}

fs::path staging_folder(const fs::path& folder) { return folder / kStagingName; }

bool same_folder(const fs::path& a, const fs::path& b) { return folder_components(a) == folder_components(b); }

EngineFolderClaim::~EngineFolderClaim() {
    // A moved-from claim has no folder, so only the object that ends up holding the claim releases
    // it. Returning the claim through an optional relies on this.
    if (!folder_) return;
    std::lock_guard lk(claims().mu);
    auto& list = claims().folders;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const fs::path& p) { return same_folder(p, *folder_); }),
               list.end());
}

std::optional<EngineFolderClaim> claim_engine_folder(const fs::path& folder) {
    std::lock_guard lk(claims().mu);
    auto& list = claims().folders;
    for (const auto& p : list)
        if (same_folder(p, folder)) return std::nullopt;
    list.push_back(folder);
    return EngineFolderClaim(folder);
}

std::error_code discard_staging_folder(const fs::path& staging) {
    std::error_code ec;
    // With the marker gone first, a removal that stops halfway leaves files that no longer claim
    // to be a complete build.
    fs::remove(staging / kSha256Marker, ec);
    if (ec && !fsutil::is_not_found(ec)) return ec;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return {};
}

std::error_code reset_staging_folder(const fs::path& staging) {
    std::error_code ec;
    fs::remove(staging / kSha256Marker, ec);
    if (ec && !fsutil::is_not_found(ec)) return ec;
    ec.clear();
    // Unlike in discard_staging_folder, a failure here is returned, because leftover files would
    // mix with those of the next build.
    fs::remove_all(staging, ec);
    if (ec && !fsutil::is_not_found(ec)) return ec;
    ec.clear();
    fs::create_directories(staging, ec);
    return ec;
}

bool installed_build_present(const fs::path& folder, const fs::path& marker) {
    std::error_code ec;
    const auto st = fs::status(marker, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        // Skips the markers and `.next`, so a folder that holds nothing else does not count as a
        // build.
        if (name.empty() || name.front() == '.') continue;
        std::error_code entry_ec;
        // Links are sorted out first, because is_directory follows them. An entry that can't be
        // examined is passed over and does not fail the check.
        if (is_link(*it, entry_ec) || entry_ec) continue;
        if (it->is_directory(entry_ec) || entry_ec) continue;
        return true;
    }
    return false;
}

Result<void> install_build_files(const fs::path& archive, const fs::path& folder, const Unpack& unpack,
                                 std::string_view sha256, std::string_view build, bool guarded) {
    const fs::path replacing = folder / kReplacingMarker;
    // `.replacing` goes in before anything is removed. A return before the last step leaves it
    // there, holding the name of the build that was on its way in.
    if (guarded) {
        if (auto ec = write_marker(replacing, build)) return unexpected(CoreError::io(ec));
        // When another task holds the claim, its staging folder is left alone and the install goes
        // on. The claim ends with this block, before the unpack.
        if (auto claim = claim_engine_folder(folder)) {
            if (auto ec = discard_staging_folder(staging_folder(folder)))
                LOG_WARN(kFolderTarget, "staged engine update not removed; dropped at the next start",
                         {"error", CoreError::io(ec).to_string()});
        }
    }
    // Whatever unpacks over the folder, an interrupted unpack must not pass
    // for the build that was complete before it.
    std::error_code ec;
    fs::remove(folder / kSha256Marker, ec);
    if (ec && !fsutil::is_not_found(ec)) return unexpected(CoreError::io(ec));
    if (guarded) {
        fs::directory_iterator it(folder, ec), end;
        if (ec) return unexpected(CoreError::io(ec));
        // Paths are gathered first and removed afterwards, since it is unspecified whether a
        // directory walk notices entries removed while it runs.
        std::vector<fs::path> plain;
        for (; it != end; it.increment(ec)) {
            if (ec) return unexpected(CoreError::io(ec));
            std::error_code entry_ec;
            if (is_link(*it, entry_ec) || entry_ec) continue;
            if (it->is_directory(entry_ec) || entry_ec) continue;
            // `.replacing` has to outlast this sweep; the old `.artifact-build` does not, so it
            // can't name the new files.
            if (it->path().filename() == kReplacingMarker) continue;
            plain.push_back(it->path());
        }
        for (const auto& p : plain) {
            fs::remove(p, ec);
            if (ec) return unexpected(CoreError::io(ec));
        }
    }
    auto unpacked = unpack(archive, folder);
    // The archive is fetched again for the next try either way.
    std::error_code ignored;
    fs::remove(archive, ignored);
    if (!unpacked) return unpacked;
    // The build name goes in before the checksum, so a folder that has the checksum marker also
    // has its name.
    if (auto ec = write_marker(folder / kBuildMarker, build)) return unexpected(CoreError::io(ec));
    if (auto ec = write_marker(folder / kSha256Marker, sha256)) return unexpected(CoreError::io(ec));
    // The build is complete by now, so a failure to remove the marker does not fail the install.
    if (guarded) fs::remove(replacing, ignored);
    return {};
}

}  // namespace strell_core::store
