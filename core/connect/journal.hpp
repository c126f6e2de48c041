#pragma once
// The change journal: every edit the agent makes to another program's
// configuration file goes through here, so that a disconnect, a failure half
// way or a restart can put back exactly what was there.
//
// For each edited file there is one record in the connect state folder,
// "{tool}-{8 hex digits}.json", holding the file's original text, the text
// the journal last wrote and, for each key it changed, the value that key
// had before. Beside it, while a change is under way, sits the record's
// prepared file (core/connect/prepared.hpp), from which recovery finishes or
// undoes a change cut short.
//
// Calling order: an integration builds its ConfigEdits and calls
// write_config_journalled for each file it edits, and put_config_back to
// undo one. Both need connect.lock held, and take the hold; they do all
// their file work on the calling thread: call them from blocking work only.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/base/error.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"

namespace strell_core::connect {

// The error category of a file another program changed while the journal
// was replacing it.
inline constexpr std::string_view kConfigChanged = "config_changed";

// What the journal knows of one edited configuration file.
struct Record {
    std::string tool;                       // the coding tool's id, as the caller named it
    std::string path;                       // the file's path exactly as the caller gave it
    std::optional<std::string> original;    // the whole text before the first edit; none: no file
    std::string written;                    // the whole text the journal last wrote
    json::OrderedMap<boost::json::value> prior;  // key text -> value before the first edit; no member: no value
    std::vector<std::string> keys;          // the last write's key paths, each joined by "/"
    std::optional<std::string> created_dir; // outermost folder the first write made
    bool keys_only = false;                 // the file was found edited by someone else
    std::optional<std::uint32_t> context;   // context size given to the tool's model
    std::optional<std::string> chosen;      // the serving model the tool was pointed at
    // The original file's permission bits, for a file that must be written
    // anew after the user deleted it; none when there was no file (or the
    // record is older than this member). Written only when set.
    std::optional<std::uint32_t> mode;

    friend bool operator==(const Record&, const Record&) = default;
};

// A record's text: a strict JSON object (or the array of its values in
// member order, the last five optional); errors name it "struct Record".
Expected<Record, json::ReadError> read_record(std::string_view bytes);

// The record as pretty JSON, all ten members (and `mode` when set), no final
// line feed. A path or
// created folder that isn't valid UTF-8 fails with a JSON error.
Result<std::string> write_record(const Record& record);

// `{connect_dir}/{tool}-{first 8 hex digits of sha256(path text)}.json`: the
// path as given, not resolved, so two spellings of one file name two record
// files (the journalled write refuses the second).
std::filesystem::path record_file_path(const std::filesystem::path& connect_dir, std::string_view tool,
                                       const std::filesystem::path& config_path);

// True for a record's file name: extension exactly "json" (after a last "."
// that isn't the name's first character), and not one of the connect state
// folder's own list files.
bool is_journal_record_name(const std::filesystem::path& path);

// Every record of the folder that reads, in the folder's order; a record
// file that can't be read, or isn't a record, is left out. No folder gives
// none; one that can't be listed is an I/O error naming it.
Result<std::vector<Record>> read_journal_records(const std::filesystem::path& connect_dir);

// The record in `text` with keys_only set, as pretty JSON; none when there
// is no text or it isn't a record that can be written again. Used when a
// record is kept for a file that changed meanwhile.
std::optional<std::string> rewrite_record_text(std::optional<std::string_view> text);

// The calling thread's registry of records held by a change across several
// files: adds `delta` to the record's count (saturating at 0 and at the
// largest count), drops the entry at 0 and returns the new count.
std::uint64_t register_change_record(const std::filesystem::path& record_path, std::int64_t delta);
// True while the calling thread's registry has an entry for the record.
bool change_record_registered(const std::filesystem::path& record_path);

// What put_config_back did.
enum class PutBack : std::uint8_t {
    Restored,     // the original text was written back whole
    Removed,      // the file didn't exist before the journal wrote it, and is gone again
    KeysPutBack,  // only the journal's keys went back; the user's other edits stay
    NoRecord,     // there was no record; nothing was done
};

// One file's edits, and what its record keeps besides. `tool` and `edits`
// are views of the caller's: the edit is built for the call.
struct JournalledEdit {
    std::string_view tool;  // the file is read and edited as this tool reads it
    std::filesystem::path file;
    std::span<const ConfigEdit> edits;
    std::optional<std::string_view> schema = std::nullopt;  // the JSON schema address a new file starts with
    std::optional<std::uint32_t> context = std::nullopt;    // kept in the record
    std::optional<std::string> chosen = std::nullopt;       // kept in the record
    // A folder the caller made for the file just before its first write (the
    // Codex catalogue's makes the Codex home), recorded as the folder the
    // write created when the write itself finds none.
    std::optional<std::string> made_dir = std::nullopt;
};

// Applies the edits to the file and records what it takes to undo them; the
// file is read and edited as its tool reads it (JSON with comments for a
// tool that takes them). A first write records the original text (none for
// a missing file) and the outermost folder it creates; a later write keeps
// those, records prior values for newly edited keys and sets back the keys
// it no longer edits where the user left them alone. After reading the file
// and its record and working out the new text and record, the write goes in
// the journal's four steps: the prepared file, the file, the record, and the
// prepared file's removal. Errors: I/O for unreadable files;
// `config_unreadable` for a file that isn't plain JSON (or JSON with
// comments, for its tool) or valid TOML, or a damaged record, or one the
// editor can't edit in place; `config_write_failed` for a file its owner
// made read-only; `config_changed` when another program saved the file
// while it was being replaced. On any failure both files are as they were
// (or left for recovery).
Result<void> write_config_journalled(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                     const JournalledEdit& edit);

// Refuses the file for what a journalled write would refuse it for, before
// a change touches anything: unreadable, not plain JSON or valid TOML, or
// made read-only by its owner (the errors of write_config_journalled). JSON
// is read as `json` says, as the file's tool reads it.
Result<void> check_config_editable(const std::filesystem::path& config_path, JsonSyntax json = JsonSyntax::Strict);

// The file's owner may not write it (a link's target): its user made it
// read-only, which the journal's writes respect. False for a missing file.
bool made_read_only(const std::filesystem::path& config_path);

// The outermost folder on the file's path that doesn't exist, from its own
// folder up: what a first write of the file creates. None when its folder
// exists.
std::optional<std::string> outermost_missing_folder(const std::filesystem::path& file);

// A value of the user's that a put-back replaced: at a key the tool's own
// app rewrites (Codex's model), which goes back whatever it holds.
struct ReplacedValue {
    std::string key;                        // the record's key text
    boost::json::value was;                 // what the file held
    std::optional<boost::json::value> now;  // what it holds again; none: the key went
    friend bool operator==(const ReplacedValue&, const ReplacedValue&) = default;
};

// Undoes the journal's edits of the file and drops its record: wholesale
// when nobody else touched the file (or it is gone), else key by key,
// leaving keys the user changed, but for the keys the tool's own app
// rewrites (ToolInfo::app_rewritten_keys), which always go back (each such
// value of the user's goes into `replaced`, when given). A key that goes
// back where the file no longer has it goes back where it stood, as it
// stood (its own line of the original text, in TOML). The file is read as
// the tool reads it (JSON with comments), and a file the user deleted comes
// back with the original's mode. A file its owner made read-only is left as
// it is, with its record (`config_write_failed`).
Result<PutBack> put_config_back(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                std::string_view tool, const std::filesystem::path& config_path,
                                std::vector<ReplacedValue>* replaced = nullptr);

// Writes `text` over the file (a link's final target, so the link stays)
// only while the file meets `expected`, keeping its mode (`new_mode` for a
// file that isn't there; 0600 without one). A file that changed fails with
// `config_changed`; anything else is an I/O error.
Result<void> replace_config_if_unchanged(const std::filesystem::path& path, std::string_view text,
                                         fsutil::Expectation expected,
                                         std::optional<std::uint32_t> new_mode = std::nullopt);

// Removes the file; one already gone counts as removed.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// Removes the file only while it meets `expected` (a file already gone
// counts as removed when text was expected): the removal's counterpart of
// replace_config_if_unchanged, with its `config_changed` error.
Result<void> remove_config_if_unchanged(const std::filesystem::path& path, fsutil::Expectation expected);

// True when both documents hold equal values at a record's key (its
// components joined by "/", walked through object members only), or
// neither holds one.
bool recorded_key_agrees(const boost::json::value& a, const boost::json::value& b, std::string_view key);

// Named points of a journal operation, for tests that stop it there the way
// a crash would.
enum class JournalStep : std::uint8_t {
    Prepared,       // the prepared file is written; nothing else is touched
    Replaced,       // the configuration file holds its new text (or is gone)
    RecordWritten,  // the record holds the new state (or is gone)
    Undoing,        // an undo across several files found the file as the change left it
    // A checked write (replace_config_if_unchanged) is about to compare the
    // file with what its caller read: a test that writes the file here is
    // another program saving it in between.
    Checking,
};
enum class StepVerdict : std::uint8_t { GoOn, Stop };
// Called at each step with the configuration file's path; Stop ends the
// operation there with an error and leaves every file as it is. None by
// default; process-wide.
using JournalStepObserver = std::function<StepVerdict(JournalStep, const std::filesystem::path&)>;
void set_journal_step_observer(JournalStepObserver observer);
// Tells the observer the step is reached: true when it says Stop.
bool journal_step_stops(JournalStep step, const std::filesystem::path& file);

}  // namespace strell_core::connect
