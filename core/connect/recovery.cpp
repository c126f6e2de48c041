#include "core/connect/recovery.hpp"

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/connect/config_helpers.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/several_files.hpp"
#include "core/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecoveryTarget = "strell_core::connect";
constexpr std::string_view kUnreadableCutShort = "a change cut short can't be read; it's kept";

// A change file or prepared file, read; none when it can't be read or
// parsed, which is logged: the file is kept for inspection.
template <class T, class Read>
std::optional<T> read_kept(const fs::path& path, Read read) {
    if (auto bytes = fsutil::read_whole_file(path))
        if (auto parsed = read(*bytes)) return std::move(*parsed);
    LOG_WARN(kRecoveryTarget, kUnreadableCutShort, {"file", path.string()});
    return std::nullopt;
}

void remove_stale_temp_files(const fs::path& dir, fs::file_time_type now) {
    for (const fs::path& tmp : list_files_with_extension(dir, "tmp")) {
        std::error_code ec;
        const fs::file_time_type written = fs::last_write_time(tmp, ec);
        // Younger ones may be another process's write in progress; one dated
        // in the future says nothing of its age.
        if (ec || written > now || now - written < kStaleTempFileAge) continue;
        (void)::unlink(tmp.c_str());
    }
}

// Undoes each change across several files; gives the file names of the
// records of the changes whose undo couldn't be completed, which stay for the
// next run as a whole. Records sit in the folder itself, so their names are
// what matches, however the change file spelled the folder.
std::set<std::string> undo_cut_short_changes(const fs::path& dir) {
    std::set<std::string> held;
    for (const fs::path& change_file : list_files_with_extension(dir, "change")) {
        const std::optional<Snapshot> snapshot = read_kept<Snapshot>(change_file, read_snapshot);
        if (!snapshot) continue;
        std::vector<std::string> records;
        for (const Before& b : snapshot->before) records.push_back(fs::path(b.record).filename().native());
        const std::vector<std::string> left = undo_several_files(PreparedChange(change_file, snapshot->before));
        std::error_code ec;
        if (fs::symlink_status(change_file, ec).type() != fs::file_type::not_found)
            held.insert(records.begin(), records.end());
        if (left.empty()) {
            LOG_INFO(kRecoveryTarget, "a change to several files cut short was undone");
            continue;
        }
        std::string joined;
        for (const std::string& m : left) joined += (joined.empty() ? "" : "; ") + m;
        LOG_WARN(kRecoveryTarget, "a change to several files cut short was undone in part", {"left", joined});
    }
    return held;
}

// The record text a file and its record are to agree on; none: no record.
std::optional<std::string> agreed_record(const Prepared& prepared, const std::optional<std::string>& current) {
    if (current == prepared.after) return prepared.record_after;  // the write went through
    if (current == prepared.before) return prepared.record_before;  // it never happened
    // Somebody changed the file meanwhile: the record may take only its own
    // keys back out.
    return rewrite_record_text(prepared.record_after ? prepared.record_after : prepared.record_before);
}

void settle_single_writes(const fs::path& dir, const std::set<std::string>& held) {
    for (const fs::path& entry : list_files_with_extension(dir, "prepared")) {
        fs::path record = entry;
        record.replace_extension(".json");
        if (held.contains(record.filename().native())) continue;
        const std::optional<Prepared> prepared = read_kept<Prepared>(entry, read_prepared);
        if (!prepared) continue;
        const fs::path file = prepared->file;
        auto current = fsutil::read_file_if_present(file);
        if (!current) continue;  // tried again next time
        if (auto put = write_record_file(record, agreed_record(*prepared, *current)); !put) {
            LOG_WARN(kRecoveryTarget, "a change cut short is still to recover", {"file", platform::display_path(file)},
                     {"error", put.error().to_string()});
            continue;
        }
        (void)::unlink(entry.c_str());
        LOG_INFO(kRecoveryTarget, "a change cut short was finished or undone", {"file", platform::display_path(file)});
    }
}

}  // namespace

void recover_cut_short_changes(const fs::path& connect_dir, fs::file_time_type now) {
    auto lock = ConnectRecordsLock::take(connect_dir);
    if (!lock) return;
    remove_stale_temp_files(connect_dir, now);
    const std::set<std::string> held = undo_cut_short_changes(connect_dir);
    settle_single_writes(connect_dir, held);
}

}  // namespace strell_core::connect
