#include "core/connect/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/connect/codex_catalog.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/several_files.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_lookup.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecoveryTarget = "strell_core::connect";
constexpr std::string_view kUnreadableCutShort = "a change cut short can't be read; it's kept";
constexpr std::string_view kCantBeRead = "it can't be read";

// A change file or prepared file, read; none when it can't be read or
// parsed, which is logged and reported: the file is kept for inspection.
template <class T, class Read>
std::optional<T> read_kept(const fs::path& path, Read read, RecoveryReport& report) {
    if (auto bytes = fsutil::read_whole_file(path))
        if (auto parsed = read(*bytes)) return std::move(*parsed);
    LOG_WARN(kRecoveryTarget, kUnreadableCutShort, {"file", path.string()});
    report.unsettled.push_back({path, std::string(kCantBeRead)});
    return std::nullopt;
}

// The file's age says it belongs to no write in progress; one dated in the
// future says nothing of its age.
bool old_enough(const fs::path& file, fs::file_time_type now) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    return !ec && written <= now && now - written >= kStaleTempFileAge;
}

// The process that made the temporary file has gone: it can't be a write
// in progress, however young.
bool writer_gone(const fs::path& file, std::uint32_t writer) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && !platform::writer_may_run(writer, st.st_mtim.tv_sec);
}

// The journal's own temporary files: a write its process didn't live to
// finish, or one a minute old.
void remove_stale_temp_files(const fs::path& dir, fs::file_time_type now) {
    for (const fs::path& tmp : list_files_with_extension(dir, "tmp")) {
        const auto writer = fsutil::temp_file_writer(tmp.filename().native());
        if (old_enough(tmp, now) || (writer && writer_gone(tmp, *writer))) (void)::unlink(tmp.c_str());
    }
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process that made `entry` as a temporary file of ours for the file
// `name` beside it: "{name}.{pid}.{n}.tmp" (the whole-file writer's) or
// ".{name}.{pid}-{n}.new" (the catalogue's of earlier versions); none for
// any other name.
std::optional<std::uint32_t> temp_file_owner(std::string_view entry, std::string_view name) {
    if (const auto written = fsutil::read_temp_file_name(entry)) {
        if (written->target != name) return std::nullopt;
        return written->writer;
    }
    if (!(entry.size() > name.size() + 1 && entry[0] == '.' && entry.substr(1, name.size()) == name &&
          entry[name.size() + 1] == '.' && entry.ends_with(".new")))
        return std::nullopt;
    const std::string_view middle = entry.substr(name.size() + 2, entry.size() - name.size() - 6);
    const std::size_t cut = middle.find('-');
    if (cut == std::string_view::npos || !all_digits(middle.substr(0, cut)) || !all_digits(middle.substr(cut + 1)) ||
        cut > 9)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(std::string(middle.substr(0, cut))));
}

// The files the journal edits, from the records, the prepared files and the
// change files of the folder.
std::vector<fs::path> edited_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        auto bytes = fsutil::read_whole_file(entry);
        if (!bytes) continue;
        const std::string ext = entry.extension().string();
        if (ext == ".prepared") {
            if (auto p = read_prepared(*bytes)) files.emplace_back(p->file);
        } else if (ext == ".change") {
            if (auto s = read_snapshot(*bytes))
                for (const Before& b : s->before) files.emplace_back(b.file);
        } else if (is_journal_record_name(entry.filename())) {
            if (auto r = read_record(*bytes)) files.emplace_back(r->path);
        }
    }
    return files;
}

// The final target of a file that is a link (a settings file kept in a
// dotfiles folder): the write replaces it, so its temporary file sits there.
std::optional<fs::path> link_target(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
    fs::path target = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    return target;
}

// Our temporary files beside the files the journal edits (and beside their
// targets, for links), by their names only: stale once the process that
// made them has gone, or a minute old. The Codex catalogue beside a file
// counts as one it edits.
void remove_stale_temp_files_beside(const std::vector<fs::path>& files, fs::file_time_type now) {
    std::map<fs::path, std::set<std::string>> names_by_folder;
    for (const fs::path& f : files) {
        if (!f.has_filename() || !f.has_parent_path()) continue;
        auto& names = names_by_folder[f.parent_path()];
        names.insert(f.filename().string());
        names.insert(std::string(kCodexCatalogFile));
        if (const std::optional<fs::path> target = link_target(f))
            names_by_folder[target->parent_path()].insert(target->filename().string());
    }
    for (const auto& [folder, names] : names_by_folder) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            for (const std::string& name : names) {
                const std::optional<std::uint32_t> owner = temp_file_owner(entry, name);
                if (!owner) continue;
                std::error_code type_ec;
                if (!it->is_regular_file(type_ec)) break;
                if (writer_gone(it->path(), *owner) || old_enough(it->path(), now)) (void)::unlink(it->path().c_str());
                break;
            }
        }
    }
}

std::optional<std::string> text_of(const fs::path& file) {
    auto found = fsutil::read_file_if_present(file);
    return found ? std::move(*found) : std::nullopt;
}

// Undoes each change across several files; gives the file names of the
// records of the changes whose undo couldn't be completed, which stay for the
// next run as a whole. Records sit in the folder itself, so their names are
// what matches, however the change file spelled the folder.
std::set<std::string> undo_cut_short_changes(const fs::path& dir, RecoveryReport& report) {
    std::set<std::string> held;
    for (const fs::path& change_file : list_files_with_extension(dir, "change")) {
        const std::optional<Snapshot> snapshot = read_kept<Snapshot>(change_file, read_snapshot, report);
        if (!snapshot) continue;
        std::vector<std::string> records;
        std::vector<std::optional<std::string>> before;
        for (const Before& b : snapshot->before) {
            records.push_back(fs::path(b.record).filename().native());
            before.push_back(text_of(b.file));
        }
        const std::vector<std::string> left = undo_several_files(PreparedChange(change_file, snapshot->before));
        for (std::size_t i = 0; i < snapshot->before.size(); ++i) {
            const Before& b = snapshot->before[i];
            const std::optional<std::string> now = text_of(b.file);
            // Our own state in the folder (the Codex catalogue's note) is
            // nothing of the user's to hear about.
            if (b.text && now != before[i] && now == b.text && !fsutil::path_below(b.file, dir))
                report.put_back.emplace_back(b.file);
        }
        std::string joined;
        for (const std::string& m : left) joined += (joined.empty() ? "" : "; ") + m;
        std::error_code ec;
        if (fs::symlink_status(change_file, ec).type() != fs::file_type::not_found) {
            held.insert(records.begin(), records.end());
            report.unsettled.push_back({change_file, joined});
        }
        if (left.empty()) {
            LOG_INFO(kRecoveryTarget, "a change to several files cut short was undone");
            continue;
        }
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

void settle_single_writes(const fs::path& dir, const std::set<std::string>& held, RecoveryReport& report) {
    for (const fs::path& entry : list_files_with_extension(dir, "prepared")) {
        fs::path record = entry;
        record.replace_extension(".json");
        if (held.contains(record.filename().native())) continue;
        const std::optional<Prepared> prepared = read_kept<Prepared>(entry, read_prepared, report);
        if (!prepared) continue;
        const fs::path file = prepared->file;
        auto current = fsutil::read_file_if_present(file);
        if (!current) {
            // Tried again next time.
            report.unsettled.push_back({entry, platform::display_path(file) + ": " + current.error().message()});
            continue;
        }
        if (auto put = write_record_file(record, agreed_record(*prepared, *current)); !put) {
            LOG_WARN(kRecoveryTarget, "a change cut short is still to recover", {"file", platform::display_path(file)},
                     {"error", put.error().to_string()});
            report.unsettled.push_back(
                {entry, "Strell's record of " + platform::display_path(file) + ": " + failure_reason(put.error())});
            continue;
        }
        (void)::unlink(entry.c_str());
        LOG_INFO(kRecoveryTarget, "a change cut short was finished or undone", {"file", platform::display_path(file)});
    }
}

// A disconnect of Codex stopped once its settings were back leaves the
// catalogue they named and the catalogue's note: with no Codex record left,
// they go as the disconnect would have taken them (a catalogue the user
// changed stays, with its note).
void remove_codex_catalogue_left_behind(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir / kCodexCatalogNote, ec))) return;
    auto records = read_journal_records(dir);
    if (!records) return;
    if (std::any_of(records->begin(), records->end(), [](const Record& r) { return r.tool == "codex"; })) return;
    (void)check_codex_catalog(dir);
}

}  // namespace

RecoveryReport recover_cut_short_changes(const ConnectRecordsLock& /*held*/, const fs::path& connect_dir,
                                        fs::file_time_type now) {
    RecoveryReport report;
    remove_stale_temp_files(connect_dir, now);
    remove_stale_temp_files_beside(edited_files(connect_dir), now);
    const std::set<std::string> held = undo_cut_short_changes(connect_dir, report);
    settle_single_writes(connect_dir, held, report);
    remove_codex_catalogue_left_behind(connect_dir);
    return report;
}

}  // namespace strell_core::connect
