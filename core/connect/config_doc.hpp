#pragma once
// Configuration documents: another program's configuration file (a coding
// tool's JSON settings, Codex's config.toml) held in memory, edited by key
// path and rendered back into the file's new text. Nothing here touches the
// disk: callers read the file, pass its text in and write what comes out
// (through the change journal).
//
// The kind comes from the file name: a name with an extension of exactly
// "toml" is TOML, edited by the format-keeping editor (core/toml); anything
// else is JSON, edited by the format-keeping JSON editor (core/jsonc). Either
// way every byte an edit doesn't touch stays: the file's indentation, order,
// spacing, comments and final line feed.
//
// A connect reads JSON the way the file's tool reads it: plain JSON (no
// comments, no trailing commas, no member given twice) for the tools that
// take nothing else, JSON with comments for those that take them; a file a
// tool can't read itself is left alone. A put-back reads comments whatever
// the tool, so that what a connect wrote can always be taken out again.
// Either way a UTF-8 byte-order mark at the start is read past and kept.
//
// A key path is a list of keys from the top down, matched exactly: never
// split at dots, never read as an array index.
//
// Calling order for an edit: load_config_doc, then the caller's edits in
// order (stopping at the first failure and dropping the document), then
// config_doc_text.

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/jsonc/document.hpp"
#include "core/toml/document.hpp"

namespace strell_core::connect {

// One edit of an app's configuration: `value` (null removes the key) at the
// key path `keys`.
struct ConfigEdit {
    std::vector<std::string> keys;
    boost::json::value value;
};

enum class ConfigKind : std::uint8_t { Json, Toml };

// TOML when the file name has a "." that isn't its first character and the
// text after the last one is "toml", byte for byte; JSON otherwise.
ConfigKind config_kind(const std::filesystem::path& path);

// The error category of unreadable configuration files.
inline constexpr std::string_view kConfigUnreadable = "config_unreadable";

// What a document is read for: a connect's edit, or a put-back of what a
// connect wrote (JSON comments and trailing commas allowed, and failures
// worded for the undo).
enum class ReadFor : std::uint8_t { Connect, PutBack };

// The JSON a connect reads: what the file's tool reads.
using JsonSyntax = jsonc::Syntax;

class ConfigDoc {
public:
    ConfigKind kind() const { return std::holds_alternative<toml::Document>(doc_) ? ConfigKind::Toml : ConfigKind::Json; }

private:
    explicit ConfigDoc(jsonc::Document j) : doc_(std::move(j)) {}
    explicit ConfigDoc(toml::Document d) : doc_(std::move(d)) {}

    std::variant<jsonc::Document, toml::Document> doc_;
    std::string path_;  // as given, for messages
    ReadFor read_for_ = ReadFor::Connect;  // for the words of a failed edit
    // The white space trimmed off before and after the text read, put back
    // around the rendered text so that an edit and its undo give the file's
    // own bytes (its final line feed above all). Empty for blank text.
    std::string lead_;
    std::string trail_;

    friend Result<ConfigDoc> load_config_doc(std::optional<std::string_view>, const std::filesystem::path&,
                                             std::optional<std::string_view>, ReadFor, JsonSyntax);
    friend Result<void> set_config_key_path(ConfigDoc&, std::span<const std::string>, boost::json::value);
    friend Result<void> remove_config_key_path(ConfigDoc&, std::span<const std::string>);
    friend Result<void> restore_config_key(ConfigDoc&, std::span<const std::string>, const boost::json::value&,
                                           const ConfigDoc&);
    friend std::string config_doc_text(const ConfigDoc&);
    friend boost::json::value config_doc_to_json(const ConfigDoc&);
};

// Reads a file's text (none when the file doesn't exist); JSON as `json`
// says. Missing, empty or blank text gives a new document: an empty one, or
// for JSON with `schema` the object {"$schema": schema}. Text that isn't the
// kind's (or, for JSON, not an object) fails with the `config_unreadable`
// category and "{path} isn't valid TOML; run with --print and add the
// settings yourself", or for JSON the same with what is in the way: "isn't
// plain JSON (it has comments)", "(it has a comma before a closing
// bracket)", "(it gives a member twice)", "doesn't hold a JSON object",
// "isn't valid JSON"; the path as given. Read for a put-back, JSON may have
// comments, and the failure says "{path} isn't valid JSON (or TOML), so
// Strell can't take its settings back out; fix the file, then disconnect
// again".
Result<ConfigDoc> load_config_doc(std::optional<std::string_view> text, const std::filesystem::path& path,
                                  std::optional<std::string_view> schema = std::nullopt,
                                  ReadFor read_for = ReadFor::Connect, JsonSyntax json = JsonSyntax::Strict);

// Sets the value at the key path, making missing objects or tables on the
// way; an existing member keeps its place, a new one goes last. JSON stores
// null; TOML removes the key for null (see toml::Document::set). Fails with
// "empty config key", or "config key {} isn't an object" (JSON) or "config
// key {} isn't a table" (TOML) naming the key in the way, or, when the
// editor can't make the edit without touching more of the text than it
// means, with `config_unreadable` and "{path} can't be edited in place
// without changing more than Strell's settings, so Strell left it as it is"
// and what to do; a failure leaves the document as it was.
Result<void> set_config_key_path(ConfigDoc& doc, std::span<const std::string> keys, boost::json::value value);

// Removes the value at the key path and every object or table left empty by
// that, up to the root, which stays. A path that leads nowhere changes
// nothing. Fails only when the editor can't make the edit in place (the
// message above; the document stays as it was).
Result<void> remove_config_key_path(ConfigDoc& doc, std::span<const std::string> keys);

// Puts a key the document lacks back as `earlier` (the file's text before
// the journal first edited it, read as a document) held it: in TOML its own
// line, byte for byte, where it stood among the keys of its table; else, or
// where that can't be, `value` as set_config_key_path puts it.
Result<void> restore_config_key(ConfigDoc& doc, std::span<const std::string> keys, const boost::json::value& value,
                                const ConfigDoc& earlier);

// The text read, byte for byte (the white space at its start and end
// included), changed only where edits changed it; a new document (from
// missing or blank text) as the editor lays it out (JSON: two-space pretty
// text with one line feed at the end).
std::string config_doc_text(const ConfigDoc& doc);

// The whole document as one JSON object, for comparing what files mean.
// TOML as toml::Document::to_json gives it; a JSON member given twice (read
// with comments) by its last value.
boost::json::value config_doc_to_json(const ConfigDoc& doc);

// load_config_doc without a schema, then config_doc_to_json; JSON null when
// the text can't be read as a document.
boost::json::value load_config_as_json(std::string_view text, const std::filesystem::path& path,
                                       JsonSyntax json = JsonSyntax::Strict);

}  // namespace strell_core::connect
