#include "core/connect/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "core/connect/config_helpers.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/serving_model.hpp"
#include "core/connect/tool_info.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text.hpp"

namespace strell_core::json {
template <>
struct Record<connect::Record> {
    using R = connect::Record;
    static constexpr std::string_view name = "Record";
    static constexpr auto members = std::make_tuple(
        req("tool", &R::tool), req("path", &R::path), opt("original", &R::original), req("written", &R::written),
        req("prior", &R::prior), req("keys", &R::keys), opt("created_dir", &R::created_dir).array_optional(),
        def("keys_only", &R::keys_only), opt("context", &R::context).array_optional(),
        opt("chosen", &R::chosen).array_optional(), opt("mode", &R::mode).omit_none().array_optional());
};
}  // namespace strell_core::json

namespace strell_core::connect {

namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

constexpr std::array<std::string_view, 5> kConnectListFiles = {"used.json", "paused.json", "pending.json",
                                                               "sessions.json", "invitations.json"};

std::map<std::string, std::uint64_t>& thread_registry() {
    thread_local std::map<std::string, std::uint64_t> registry;
    return registry;
}

constexpr const char* kJournalTarget = "strell_core::connect";

// The keys a put-back takes back whatever the user set them to; none for
// a tool the agent doesn't know.
std::span<const std::string_view> reclaimed_keys(std::string_view tool) {
    const ToolInfo* info = find_tool_info(tool);
    return info ? info->app_rewritten_keys : std::span<const std::string_view>{};
}

std::mutex g_observer_mutex;
JournalStepObserver g_observer;

CoreError stopped_error() { return CoreError::other("the journal was stopped after a step"); }

std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t slash = key.find('/');
        parts.emplace_back(key.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        key.remove_prefix(slash + 1);
    }
}

std::string join_key(std::span<const std::string> keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += '/';
        out += keys[i];
    }
    return out;
}

// The value at the key path, walking objects member by member.
const boost::json::value* value_at(const boost::json::value& root, std::span<const std::string> keys) {
    const boost::json::value* at = &root;
    for (const auto& k : keys) {
        const auto* obj = at->if_object();
        if (!obj) return nullptr;
        at = obj->if_contains(k);
        if (!at) return nullptr;
    }
    return at;
}

// Both views hold the same value at the key, or neither holds one.
bool views_agree(const boost::json::value& a, const boost::json::value& b, std::span<const std::string> keys) {
    const auto* x = value_at(a, keys);
    const auto* y = value_at(b, keys);
    return x && y ? *x == *y : !x && !y;
}

bool contains_key(std::span<const std::string> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The record file's text; none when there is none.
Result<std::optional<std::string>> read_record_text(const std::filesystem::path& record_path) {
    auto found = fsutil::read_file_if_present(record_path);
    if (!found)
        return unexpected(fsutil::read_failure(platform::display_path(record_path), found.error()));
    return std::move(*found);
}

CoreError damaged_record(const std::filesystem::path& config_path, const json::ReadError& fault,
                         const std::filesystem::path& record_path) {
    return CoreError::coded(std::string(kConfigUnreadable),
                            "Strell's record of " + platform::display_path(config_path) + " is damaged (" +
                                fault.text() + "), so Strell leaves the file as it is and keeps the record (" +
                                platform::display_path(record_path) + ") for recovery");
}

// Reads the file again after a failed write: true when it holds `want`
// (none: when it is gone). A read failure counts as no file.
bool file_holds(const std::filesystem::path& path, const std::optional<std::string>& want) {
    auto found = fsutil::read_file_if_present(path);
    std::optional<std::string> now = found ? std::move(*found) : std::nullopt;
    return now == want;
}

// The permission bits of the file (a link's target); none when it isn't there.
std::optional<std::uint32_t> mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

// A file whose owner has no write bit was made read-only by the user; it is
// never replaced through a temporary file and a rename, which would ignore
// that.
std::optional<CoreError> read_only_refusal(const std::filesystem::path& path, std::string_view what_to_do) {
    if (!made_read_only(path)) return std::nullopt;
    return CoreError::coded(std::string(kConfigWriteFailed),
                            platform::display_path(path) + " is read-only; " + std::string(what_to_do));
}

CoreError changed_meanwhile(const std::filesystem::path& path) {
    return CoreError::coded(std::string(kConfigChanged), platform::display_path(path) +
                                                             " changed while Strell was updating it, so Strell left "
                                                             "it as it is; try again");
}

// Removes the file while it still holds what the journal wrote, and then
// the folders the journal made for it.
Result<void> remove_if_holding(const std::filesystem::path& path, std::string_view written,
                               const std::optional<std::string>& created_dir) {
    if (auto removed = remove_config_if_unchanged(path, fsutil::Expectation::holds(written)); !removed)
        return removed;
    std::optional<std::filesystem::path> dir;
    if (created_dir) dir = *created_dir;
    remove_created_dirs(path, dir);
    return {};
}

// The file's text for an edit: none for a missing file; a file its owner
// made read-only is refused with what to do about it.
Result<std::optional<std::string>> read_editable(const std::filesystem::path& path, std::string_view what_to_do) {
    auto text = read_config_text(path);
    if (!text) return text;
    if (*text)
        if (auto refused = read_only_refusal(path, what_to_do)) return unexpected(std::move(*refused));
    return text;
}

constexpr std::string_view kReadOnlyForConnect = "make it writable, or run with --print";

// The path another record of the tool gives this same file by, reached some
// other way (a project folder given through a link, say); none when no other
// record names it. One file keeps one record: a second would take the text
// the first connect wrote for the user's own, and the last put-back would
// leave the file connected with nothing to undo it.
std::optional<std::filesystem::path> recorded_by_another_path(const std::filesystem::path& connect_dir,
                                                              std::string_view tool,
                                                              const std::filesystem::path& config_path) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::weakly_canonical(config_path, ec);
    if (ec) return std::nullopt;
    auto records = read_journal_records(connect_dir);
    if (!records) return std::nullopt;
    for (const Record& other : *records) {
        if (other.tool != tool || std::filesystem::path(other.path) == config_path) continue;
        const std::filesystem::path other_file = std::filesystem::weakly_canonical(other.path, ec);
        if (!ec && other_file == file) return other.path;
    }
    return std::nullopt;
}

CoreError connected_by_another_path(const std::filesystem::path& config_path, const std::filesystem::path& other) {
    return CoreError::coded(std::string(kConfigWriteFailed), platform::display_path(config_path) +
                                                                 " is already connected, as " +
                                                                 platform::display_path(other) +
                                                                 "; use that path to change or undo it");
}

}  // namespace

bool made_read_only(const std::filesystem::path& config_path) {
    const std::optional<std::uint32_t> mode = mode_of(config_path);
    return mode && (*mode & S_IWUSR) == 0;
}

std::optional<std::string> outermost_missing_folder(const std::filesystem::path& file) {
    std::optional<std::string> created;
    for (std::filesystem::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::error_code ec;
        const auto st = std::filesystem::status(dir, ec);
        if (!ec && std::filesystem::exists(st)) break;
        created = dir.native();
        if (dir == dir.parent_path()) break;
    }
    return created;
}

Result<void> check_config_editable(const std::filesystem::path& config_path, JsonSyntax json) {
    auto text = read_editable(config_path, kReadOnlyForConnect);
    if (!text) return unexpected(std::move(text).error());
    if (auto doc = load_config_doc(*text, config_path, std::nullopt, ReadFor::Connect, json); !doc)
        return unexpected(std::move(doc).error());
    return {};
}

Expected<Record, json::ReadError> read_record(std::string_view bytes) { return json::read_text<Record>(bytes); }

Result<std::string> write_record(const Record& record) {
    if (!text::is_valid_utf8(record.path) || (record.created_dir && !text::is_valid_utf8(*record.created_dir)))
        return unexpected(CoreError::json(std::string(kInvalidPathText)));
    return json::write_pretty(record);
}

std::filesystem::path record_file_path(const std::filesystem::path& connect_dir, std::string_view tool,
                                       const std::filesystem::path& config_path) {
    const std::string digest = sha256::sha256_hex(platform::utf8_lossy(config_path.native()));
    std::string name(tool);
    name += '-';
    name.append(digest, 0, 8);
    name += ".json";
    return connect_dir / name;
}

bool is_journal_record_name(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) return false;
    for (std::string_view fixed : kConnectListFiles)
        if (name == fixed) return false;
    return true;
}

Result<std::vector<Record>> read_journal_records(const std::filesystem::path& connect_dir) {
    std::vector<Record> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(connect_dir, ec);
    if (ec) {
        if (fsutil::is_not_found(ec)) return out;
        return unexpected(CoreError::io(ec, "couldn't list " + platform::display_path(connect_dir)));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& entry = it->path();
        if (!is_journal_record_name(entry.filename())) continue;
        auto text = fsutil::read_file_if_present(entry);
        if (!text || !*text) continue;
        auto record = read_record(**text);
        if (record) out.push_back(std::move(*record));
    }
    if (ec) return unexpected(CoreError::io(ec, "couldn't list " + platform::display_path(connect_dir)));
    return out;
}

std::optional<std::string> rewrite_record_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto record = read_record(*text);
    if (!record) return std::nullopt;
    record->keys_only = true;
    auto out = write_record(*record);
    if (!out) return std::nullopt;
    return std::move(*out);
}

std::uint64_t register_change_record(const std::filesystem::path& record_path, std::int64_t delta) {
    auto& registry = thread_registry();
    auto [it, added] = registry.try_emplace(record_path.native(), 0);
    std::uint64_t count = it->second;
    if (delta >= 0) {
        const auto up = static_cast<std::uint64_t>(delta);
        count = up > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                        : count + up;
    } else {
        // -(delta + 1) + 1 keeps the lowest int64 from overflowing.
        const std::uint64_t down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
        count = down >= count ? 0 : count - down;
    }
    if (count == 0) registry.erase(it);
    else it->second = count;
    return count;
}

bool change_record_registered(const std::filesystem::path& record_path) {
    return thread_registry().contains(record_path.native());
}

void set_journal_step_observer(JournalStepObserver observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

bool journal_step_stops(JournalStep step, const std::filesystem::path& file) {
    JournalStepObserver observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    return observer && observer(step, file) == StepVerdict::Stop;
}

bool recorded_key_agrees(const boost::json::value& a, const boost::json::value& b, std::string_view key) {
    return views_agree(a, b, split_key(key));
}

Result<void> remove_file_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return unexpected(CoreError::io({errno, std::system_category()}, "couldn't remove " + platform::display_path(path)));
}

Result<void> remove_config_if_unchanged(const std::filesystem::path& path, fsutil::Expectation expected) {
    if (expected.kind != fsutil::Expectation::Kind::Anything) {
        auto found = fsutil::read_file_if_present(path);
        const bool met = found && (expected.kind == fsutil::Expectation::Kind::Absent
                                       ? !*found
                                       : !*found || **found == expected.text);
        if (!met) return unexpected(changed_meanwhile(path));
    }
    return remove_file_if_present(path);
}

Result<void> replace_config_if_unchanged(const std::filesystem::path& path, std::string_view text,
                                         fsutil::Expectation expected, std::optional<std::uint32_t> new_mode) {
    if (journal_step_stops(JournalStep::Checking, path)) return unexpected(stopped_error());
    std::filesystem::path target = path;
    std::error_code ec;
    // A link (a settings file kept in a dotfiles folder) stays a link: its
    // final target is what gets replaced.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        target = std::filesystem::canonical(path, ec);
        if (ec) return unexpected(CoreError::io(ec, "couldn't follow the link " + platform::display_path(path)));
    }
    std::optional<unsigned> mode = mode_of(target);
    if (!mode) mode = new_mode;
    ec = fsutil::write_file_if_unchanged(target, text, mode, expected);
    if (!ec) return {};
    if (fsutil::is_changed(ec)) return unexpected(changed_meanwhile(path));
    return unexpected(fsutil::write_failure(platform::display_path(path), ec));
}

namespace {

// What a journalled write finds before it edits anything.
struct FoundFile {
    std::optional<std::string> text;  // none: no file
    JsonSyntax json = JsonSyntax::Strict;
    boost::json::value view;  // what the file holds, read as its tool reads it
    std::filesystem::path record_path;
    std::optional<std::string> record_text;  // none: the file's first write
    std::optional<Record> record;
};

// What the write is to leave: the file's new text and the record that undoes it.
struct PlannedWrite {
    std::string text;
    Record record;
    std::string record_text;
    // The outermost folder the write makes for the file, and the folder a
    // failure takes away: that one, else the one the caller made.
    std::optional<std::string> missing_dir;
    std::optional<std::string> created_dir;
};

// The file, which must be one the journal can edit, and its record, which
// must read and be the only one of the file.
Result<FoundFile> read_file_and_record(const std::filesystem::path& connect_dir, const JournalledEdit& edit) {
    FoundFile found;
    auto text = read_editable(edit.file, kReadOnlyForConnect);
    if (!text) return unexpected(std::move(text).error());
    found.text = std::move(*text);
    // The file is read, and edited, as its tool reads it.
    found.json = json_syntax_of(edit.tool);
    {
        auto doc = load_config_doc(found.text, edit.file, std::nullopt, ReadFor::Connect, found.json);
        if (!doc) return unexpected(std::move(doc).error());
        found.view = config_doc_to_json(*doc);
    }
    found.record_path = record_file_path(connect_dir, edit.tool, edit.file);
    auto record_text = read_record_text(found.record_path);
    if (!record_text) return unexpected(std::move(record_text).error());
    found.record_text = std::move(*record_text);
    if (found.record_text) {
        auto r = read_record(*found.record_text);
        if (!r) return unexpected(damaged_record(edit.file, r.error(), found.record_path));
        found.record = std::move(*r);
    } else if (auto other = recorded_by_another_path(connect_dir, edit.tool, edit.file)) {
        return unexpected(connected_by_another_path(edit.file, *other));
    }
    return found;
}

// The file's text with the edits made, and with the keys the last write set
// and this one doesn't back where the user left them alone.
Result<std::string> edited_text(const JournalledEdit& edit, const FoundFile& found,
                                std::span<const std::string> new_keys) {
    auto doc = edit_app_config_value(found.text, edit.file, edit.schema, edit.edits, found.json);
    if (!doc) return unexpected(std::move(doc).error());
    if (found.record) {
        const boost::json::value written_view = load_config_as_json(found.record->written, edit.file, found.json);
        for (const auto& key : found.record->keys) {
            if (contains_key(new_keys, key)) continue;
            const auto path = split_key(key);
            if (!views_agree(found.view, written_view, path)) continue;
            if (const auto* prior = found.record->prior.find(key)) {
                if (auto set = set_config_key_path(*doc, path, *prior); !set) return unexpected(std::move(set).error());
            } else if (auto removed = remove_config_key_path(*doc, path); !removed) {
                return unexpected(std::move(removed).error());
            }
        }
    }
    return config_doc_text(*doc);
}

// The record after the write: a first write's notes the original text and
// the values its keys had; a later one keeps those and notes the values of
// keys it edits for the first time.
Record record_after_write(const JournalledEdit& edit, FoundFile& found, const PlannedWrite& planned,
                          const std::vector<std::string>& new_keys) {
    Record record;
    if (!found.record) {
        record.tool = std::string(edit.tool);
        record.path = edit.file.native();
        record.original = found.text;
        record.written = planned.text;
        record.keys = new_keys;
        record.created_dir = planned.created_dir;
        record.context = edit.context;
        record.chosen = edit.chosen;
        if (found.text) record.mode = mode_of(edit.file);
        for (std::size_t i = 0; i < edit.edits.size(); ++i)
            if (const auto* v = value_at(found.view, edit.edits[i].keys)) record.prior.set(new_keys[i], *v);
        return record;
    }
    record = std::move(*found.record);
    if (found.text && *found.text != record.written) record.keys_only = true;
    for (std::size_t i = 0; i < edit.edits.size(); ++i) {
        if (contains_key(record.keys, new_keys[i])) continue;
        if (const auto* v = value_at(found.view, edit.edits[i].keys)) record.prior.set(new_keys[i], *v);
    }
    std::erase_if(record.prior.entries, [&](const auto& m) { return !contains_key(new_keys, m.first); });
    record.keys = new_keys;
    record.written = planned.text;
    record.context = edit.context;
    if (edit.chosen) record.chosen = edit.chosen;
    return record;
}

// What the write is to leave, worked out before anything is written; the
// record is taken out of `found`.
Result<PlannedWrite> plan_write(const JournalledEdit& edit, FoundFile& found) {
    std::vector<std::string> new_keys;
    for (const auto& e : edit.edits) new_keys.push_back(join_key(e.keys));
    auto text = edited_text(edit, found, new_keys);
    if (!text) return unexpected(std::move(text).error());
    PlannedWrite planned;
    planned.text = std::move(*text);
    planned.missing_dir = outermost_missing_folder(edit.file);
    planned.created_dir = planned.missing_dir ? planned.missing_dir : edit.made_dir;
    planned.record = record_after_write(edit, found, planned, new_keys);
    auto record_text = write_record(planned.record);
    if (!record_text) return unexpected(std::move(record_text).error());
    planned.record_text = std::move(*record_text);
    return planned;
}

// The write's second step: the file gets its new text while it still holds
// what was read. A failure that left the file as it was steps back from the
// prepared file and takes away the folders the write made; a file that got
// its text all the same (only the flush failed) goes on to its record.
Result<void> replace_file_text(const std::filesystem::path& file, const FoundFile& found, const PlannedWrite& planned,
                               const std::optional<Prepared>& earlier) {
    auto replaced = replace_config_if_unchanged(file, planned.text, fsutil::Expectation::of(found.text),
                                                planned.record.mode);
    if (replaced) return {};
    if (!file_holds(file, planned.text)) {
        write_prepared_record(found.record_path, earlier);
        if (planned.missing_dir) remove_created_dirs(file, std::filesystem::path(*planned.missing_dir));
        return replaced;
    }
    LOG_WARN(kJournalTarget, "config replaced, but not confirmed saved to disk", {"file", platform::display_path(file)},
             {"error", replaced.error().to_string()});
    return {};
}

// The write's third step: the record. One that can't be written takes the
// file back, only while it holds what was just written: a tool that saved
// it in between keeps its text, and the prepared file stays for recovery.
Result<void> save_new_record(const std::filesystem::path& file, const FoundFile& found, const PlannedWrite& planned,
                             const std::optional<Prepared>& earlier) {
    const std::error_code ec = fsutil::write_file_creating_dirs(found.record_path, planned.record_text);
    if (!ec) return {};
    Result<void> undone = found.text
                              ? replace_config_if_unchanged(file, *found.text, fsutil::Expectation::holds(planned.text))
                              : remove_if_holding(file, planned.text, planned.created_dir);
    if (undone) write_prepared_record(found.record_path, earlier);
    return unexpected(fsutil::write_failure(platform::display_path(found.record_path), ec));
}

}  // namespace

Result<void> write_config_journalled(const ConnectRecordsLock& /*held*/, const std::filesystem::path& connect_dir,
                                     const JournalledEdit& edit) {
    auto found = read_file_and_record(connect_dir, edit);
    if (!found) return unexpected(std::move(found).error());
    auto planned = plan_write(edit, *found);
    if (!planned) return unexpected(std::move(planned).error());

    // 1. The prepared file: from here on a write cut short is finished or
    // undone by recovery.
    auto earlier = prepare_record_change(found->record_path,
                                         Prepared{.file = edit.file.native(), .before = found->text,
                                                  .after = planned->text, .record_before = found->record_text,
                                                  .record_after = planned->record_text});
    if (!earlier) return unexpected(std::move(earlier).error());
    if (journal_step_stops(JournalStep::Prepared, edit.file)) return unexpected(stopped_error());
    // 2. The file.
    if (auto replaced = replace_file_text(edit.file, *found, *planned, *earlier); !replaced) return replaced;
    if (journal_step_stops(JournalStep::Replaced, edit.file)) return unexpected(stopped_error());
    // 3. The record.
    if (auto recorded = save_new_record(edit.file, *found, *planned, *earlier); !recorded) return recorded;
    if (journal_step_stops(JournalStep::RecordWritten, edit.file)) return unexpected(stopped_error());
    // 4. The prepared file goes: the write is whole.
    finish_prepared_record(found->record_path);
    return {};
}

Result<PutBack> put_config_back(const ConnectRecordsLock& /*held*/, const std::filesystem::path& connect_dir,
                                std::string_view tool, const std::filesystem::path& config_path,
                                std::vector<ReplacedValue>* replaced) {
    const std::filesystem::path record_path = record_file_path(connect_dir, tool, config_path);
    auto record_text = read_record_text(record_path);
    if (!record_text) return unexpected(std::move(record_text).error());
    if (!*record_text) return PutBack::NoRecord;
    auto record = read_record(**record_text);
    if (!record) return unexpected(damaged_record(config_path, record.error(), record_path));

    auto text = read_editable(config_path, "make it writable, then disconnect again");
    if (!text) return unexpected(std::move(text).error());

    std::optional<std::string> target;  // none: the file goes
    PutBack outcome;
    std::vector<ReplacedValue> taken;
    if (!*text || (**text == record->written && !record->keys_only)) {
        target = record->original;
        outcome = target ? PutBack::Restored : PutBack::Removed;
    } else {
        auto doc = load_config_doc(*text, config_path, std::nullopt, ReadFor::PutBack);
        if (!doc) return unexpected(std::move(doc).error());
        const boost::json::value now_view = config_doc_to_json(*doc);
        // What the journal wrote holds the user's own text too, comments
        // and all.
        const boost::json::value written_view =
            load_config_as_json(record->written, config_path, JsonSyntax::WithComments);
        const auto reclaimed = reclaimed_keys(record->tool);
        // A key that goes back where the file no longer has it goes back as
        // the original text held it.
        std::optional<ConfigDoc> earlier;
        if (record->original)
            if (auto e = load_config_doc(*record->original, config_path, std::nullopt, ReadFor::PutBack))
                earlier = std::move(*e);
        for (const auto& key : record->keys) {
            const auto path = split_key(key);
            const bool take_back = std::find(reclaimed.begin(), reclaimed.end(), key) != reclaimed.end();
            const bool users = !views_agree(now_view, written_view, path);
            if (!take_back && users) continue;
            const auto* prior = record->prior.find(key);
            const auto* now = value_at(now_view, path);
            if (users && now && (!prior || *prior != *now))
                taken.push_back({key, *now, prior ? std::optional<boost::json::value>(*prior) : std::nullopt});
            Result<void> edited;
            if (prior && !now && earlier) edited = restore_config_key(*doc, path, *prior, *earlier);
            else if (prior) edited = set_config_key_path(*doc, path, *prior);
            else edited = remove_config_key_path(*doc, path);
            if (!edited) return unexpected(std::move(edited).error());
        }
        const boost::json::value result = config_doc_to_json(*doc);
        if (!record->original && result.is_object() && result.as_object().empty()) {
            outcome = PutBack::Removed;
        } else {
            target = config_doc_text(*doc);
            outcome = PutBack::KeysPutBack;
        }
    }

    auto earlier = prepare_record_change(record_path, Prepared{.file = config_path.native(), .before = *text,
                                                               .after = target, .record_before = *record_text,
                                                               .record_after = std::nullopt});
    if (!earlier) return unexpected(std::move(earlier).error());
    if (journal_step_stops(JournalStep::Prepared, config_path)) return unexpected(stopped_error());

    Result<void> applied;
    if (target) {
        applied = replace_config_if_unchanged(config_path, *target, fsutil::Expectation::of(*text), record->mode);
    } else {
        // Only while it holds what was read: a tool that saved it meanwhile
        // keeps its text, as a write keeps it.
        applied = remove_config_if_unchanged(config_path, fsutil::Expectation::of(*text));
        if (applied) {
            std::optional<std::filesystem::path> dir;
            if (record->created_dir) dir = *record->created_dir;
            remove_created_dirs(config_path, dir);
        }
    }
    if (!applied) {
        if (!file_holds(config_path, target)) {
            write_prepared_record(record_path, *earlier);
            return unexpected(std::move(applied).error());
        }
        LOG_WARN(kJournalTarget, "config put back, but not confirmed saved to disk",
                 {"file", platform::display_path(config_path)}, {"error", applied.error().to_string()});
    }
    if (journal_step_stops(JournalStep::Replaced, config_path)) return unexpected(stopped_error());

    if (auto removed = remove_file_if_present(record_path); !removed) return unexpected(std::move(removed).error());
    if (journal_step_stops(JournalStep::RecordWritten, config_path)) return unexpected(stopped_error());
    finish_prepared_record(record_path);
    if (replaced) *replaced = std::move(taken);
    return outcome;
}

}  // namespace strell_core::connect
