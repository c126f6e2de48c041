#include "core/connect/several_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/record.hpp"
#include "core/platform/known_folders.hpp"
#include "core/base/text.hpp"

namespace strell_core::json {
template <>
struct Record<connect::Before> {
    using B = connect::Before;
    static constexpr std::string_view name = "Before";
    static constexpr auto members =
        std::make_tuple(req("file", &B::file), opt("text", &B::text).array_optional(), req("record", &B::record),
                        opt("record_text", &B::record_text).array_optional());
};
template <>
struct Record<connect::Snapshot> {
    using S = connect::Snapshot;
    static constexpr std::string_view name = "Snapshot";
    static constexpr auto members = std::make_tuple(req("before", &S::before));
};
}  // namespace strell_core::json

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChangeExtension = ".change";

// What undoing one file of the change found to say, and the folders the
// change made for a file it created and the undo took away again.
struct FileUndo {
    std::optional<std::string> message;
    bool problem = false;
    std::optional<fs::path> created_dir = {};
};

// A file put back: one the change created takes along the folders that its
// record says the change's first write made for it.
FileUndo put_back(const Prepared& prepared) {
    FileUndo undone;
    if (prepared.before || !prepared.record_after) return undone;
    if (auto record = read_record(*prepared.record_after); record && record->created_dir)
        undone.created_dir = fs::path(*record->created_dir);
    return undone;
}

// A file changed since the change wrote it keeps its text; its record stays
// as one that takes only its own keys back out.
FileUndo keep_changed_file(const fs::path& file, const fs::path& record, const Prepared& prepared) {
    if (write_record_file(record, rewrite_record_text(prepared.record_after))) write_prepared_record(record, std::nullopt);
    return {platform::display_path(file) + " changed meanwhile, so it was left as it is", false};
}

FileUndo undo_one(const Before& b) {
    const fs::path file = b.file;
    const fs::path record = b.record;
    register_change_record(record, -1);
    auto current = fsutil::read_file_if_present(file);
    if (!current) return {platform::display_path(file) + ": " + current.error().message(), true};

    auto prepared = read_prepared_record(record);
    if (!prepared) {
        // The change never wrote this file: only its record may need to go
        // back to the snapshot, and only while the file is as it was.
        if (*current != b.text) return {};
        auto now = fsutil::read_file_if_present(record);
        if (now && *now == b.record_text) return {};
        if ((!now || !*now) && !b.record_text) return {};
        if (auto put = write_record_file(record, b.record_text); !put)
            return {"Strell's record of " + platform::display_path(file) + ": " + failure_reason(put.error()), true};
        return {};
    }
    if (*current != prepared->after) {
        // Holding its earlier text, the file is back already (an undo before
        // this one put it back and then failed on the record): only the
        // record is still to go back.
        if (*current != prepared->before) return keep_changed_file(file, record, *prepared);
        if (auto put = write_record_file(record, prepared->record_before); !put)
            return {"Strell's record of " + platform::display_path(file) + ": " + failure_reason(put.error()), true};
        write_prepared_record(record, std::nullopt);
        return put_back(*prepared);
    }

    // The file is as the change left it. It goes back only while it still
    // holds that text: a tool that saves it in this moment keeps its save.
    if (journal_step_stops(JournalStep::Undoing, file))
        return {platform::display_path(file) + ": the undo was stopped after a step", true};
    const fsutil::Expectation left_by_change = fsutil::Expectation::of(*current);
    Result<void> put = prepared->before ? replace_config_if_unchanged(file, *prepared->before, left_by_change)
                                        : remove_config_if_unchanged(file, left_by_change);
    if (!put && put.error().code() == kConfigChanged) return keep_changed_file(file, record, *prepared);
    if (put) put = write_record_file(record, prepared->record_before);
    if (!put) return {platform::display_path(file) + ": " + failure_reason(put.error()), true};
    write_prepared_record(record, std::nullopt);
    return put_back(*prepared);
}

}  // namespace

Expected<Before, json::ReadError> read_before(std::string_view bytes) { return json::read_text<Before>(bytes); }

Expected<Snapshot, json::ReadError> read_snapshot(std::string_view bytes) { return json::read_text<Snapshot>(bytes); }

Result<std::string> write_snapshot(const Snapshot& snapshot) {
    for (const Before& b : snapshot.before)
        if (!text::is_valid_utf8(b.file) || !text::is_valid_utf8(b.record))
            return unexpected(CoreError::json("path contains invalid UTF-8 characters"));
    return json::write_pretty(snapshot);
}

PreparedChange::~PreparedChange() {
    if (finished_) return;
    for (const Before& b : snapshot_) register_change_record(b.record, -1);
}

Result<PreparedChange> prepare_several_files(const ConnectRecordsLock& /*held*/, const fs::path& connect_dir,
                                             std::string_view tool, std::string_view change_name,
                                             std::span<const fs::path> files) {
    Snapshot snapshot;
    for (const fs::path& file : files) {
        const fs::path record = record_file_path(connect_dir, tool, file);
        auto text = read_config_text(file);
        if (!text) return unexpected(std::move(text).error());
        // The record is read as the file is: a text that isn't UTF-8 would
        // make a change file that can never be read back.
        auto record_text = read_config_text(record);
        if (!record_text) return unexpected(std::move(record_text).error());
        snapshot.before.push_back(Before{file.native(), std::move(*text), record.native(), std::move(*record_text)});
    }
    auto bytes = write_snapshot(snapshot);
    if (!bytes) return unexpected(std::move(bytes).error());
    const fs::path change_file = connect_dir / (std::string(change_name) + std::string(kChangeExtension));
    if (std::error_code ec = fsutil::write_file_creating_dirs(change_file, *bytes))
        return unexpected(fsutil::write_failure(platform::display_path(change_file), ec));
    for (const Before& b : snapshot.before) register_change_record(b.record, +1);
    return PreparedChange(change_file, std::move(snapshot.before));
}

void drop_prepared_change(PreparedChange change) {
    change.finished_ = true;
    // The prepared files go before the change file: a stop in between
    // leaves a change file whose undo finds every file as written, and
    // leaves it alone.
    for (const Before& b : change.snapshot_)
        if (register_change_record(b.record, -1) == 0) write_prepared_record(b.record, std::nullopt);
    (void)::unlink(change.change_file_.c_str());
}

std::vector<std::string> undo_several_files(PreparedChange change) {
    change.finished_ = true;
    std::vector<std::string> messages;
    bool problem = false;
    std::vector<std::pair<fs::path, fs::path>> emptied;  // file, folder the change made for it
    for (const Before& b : change.snapshot_) {
        FileUndo undone = undo_one(b);
        if (undone.message) messages.push_back(std::move(*undone.message));
        problem = problem || undone.problem;
        if (undone.created_dir) emptied.emplace_back(b.file, std::move(*undone.created_dir));
    }
    // Once every file is back, deepest first: a folder made for one file may
    // hold the folder made for another.
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(emptied.begin(), emptied.end(),
                     [&](const auto& a, const auto& b) { return depth(a.first) > depth(b.first); });
    for (const auto& [file, dir] : emptied) remove_created_dirs(file, dir);
    if (!problem) (void)::unlink(change.change_file_.c_str());
    return messages;
}

}  // namespace strell_core::connect
