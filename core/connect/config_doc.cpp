/*
 * Turns the text of a TOML or JSON configuration file into one editable document and back into
 * text. load_config_doc picks the format from the file name, sets the outer white space aside and
 * gives the rest to that format's editor. The edit functions then work on whichever editor the
 * document holds, and config_doc_text puts the white space back around the result. The path and
 * the purpose of the read stay in the document, so that an edit failing later can still name the
 * file and suit its advice to a connect or a put-back.
 */
#include "core/connect/config_doc.hpp"

#include "core/base/text.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Ends a connect's messages only; a put-back has its own endings, since settings to add are no
// help in taking them out.
constexpr std::string_view kByHand = "; run with --print and add the settings yourself";

CoreError unreadable_text(std::string message) {
    return CoreError::coded(std::string(kConfigUnreadable), std::move(message));
}

// Why a connect can't read the text, in the user's terms: what plain JSON
// doesn't allow is named, so that a trailing comma isn't taken for a comment.
std::string json_refusal(std::string_view body, const std::string& path, jsonc::Syntax syntax) {
    // load_config_doc also sends text here that failed its UTF-8 check; such bytes get the general
    // answer and never reach plain_json_fault.
    std::optional<jsonc::PlainFault> fault = text::is_valid_utf8(body) ? jsonc::plain_json_fault(body)
                                                                        : jsonc::PlainFault::Syntax;
    // What the tool's own reader allows is no fault of the text.
    if (syntax == jsonc::Syntax::WithComments && fault && *fault != jsonc::PlainFault::NotAnObject)
        fault = jsonc::PlainFault::Syntax;
    // The parser has refused the text even when no fault could be named, so an empty result takes
    // the Syntax case and ends at the last return.
    switch (fault.value_or(jsonc::PlainFault::Syntax)) {
        case jsonc::PlainFault::Comments: return path + " isn't plain JSON (it has comments)" + std::string(kByHand);
        case jsonc::PlainFault::TrailingComma:
            return path + " isn't plain JSON (it has a comma before a closing bracket)" + std::string(kByHand);
        case jsonc::PlainFault::RepeatedMember:
            return path + " isn't plain JSON (it gives a member twice)" + std::string(kByHand);
        case jsonc::PlainFault::NotAnObject: return path + " doesn't hold a JSON object" + std::string(kByHand);
        case jsonc::PlainFault::Syntax: break;
    }
    return path + " isn't valid JSON" + std::string(kByHand);
}

CoreError unreadable(ConfigKind kind, std::string_view body, const std::string& path, ReadFor read_for,
                     jsonc::Syntax syntax) {
    const std::string_view format = kind == ConfigKind::Toml ? "TOML" : "JSON";
    // A put-back gets the same words whatever the fault, so json_refusal runs only for a connect's
    // JSON.
    if (read_for == ReadFor::PutBack)
        return unreadable_text(path + " isn't valid " + std::string(format) +
                                         ", so Strell can't take its settings back out; fix the file, then "
                                         "disconnect again");
    if (kind == ConfigKind::Toml) return unreadable_text(path + " isn't valid TOML" + std::string(kByHand));
    return unreadable_text(json_refusal(body, path, syntax));
}

// The file reads, but the editor can't make its edit without touching more
// of it than the edit means: the file stays as it is.
CoreError not_editable_in_place(const std::string& path, ReadFor read_for) {
    return unreadable_text(path + " can't be edited in place without changing more than Strell's settings, "
                                        "so Strell left it as it is" +
                                     std::string(read_for == ReadFor::PutBack
                                                     ? "; take Strell's settings out yourself, then disconnect again"
                                                     : kByHand));
}

// Only Unverified goes on to not_editable_in_place and so gets the config_unreadable category; the
// other two kinds concern the key path and come back as plain errors that don't name the file.
CoreError toml_edit_error(const toml::EditError& e, const std::string& path, ReadFor read_for) {
    switch (e.kind) {
        case toml::EditError::Kind::EmptyPath: return CoreError::other("empty config key");
        case toml::EditError::Kind::NotATable: return CoreError::other("config key " + e.key + " isn't a table");
        case toml::EditError::Kind::Unverified: break;
    }
    return not_editable_in_place(path, read_for);
}

CoreError json_edit_error(const jsonc::EditError& e, const std::string& path, ReadFor read_for) {
    switch (e.kind) {
        case jsonc::EditError::Kind::EmptyPath: return CoreError::other("empty config key");
        case jsonc::EditError::Kind::NotAnObject: return CoreError::other("config key " + e.key + " isn't an object");
        case jsonc::EditError::Kind::Unverified: break;
    }
    return not_editable_in_place(path, read_for);
}

}  // namespace

// The last dot decides, and case counts: "config.toml" is TOML, while "config.toml.bak",
// "config.TOML" and ".toml" (its only dot comes first) are JSON.
ConfigKind config_kind(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return ConfigKind::Json;
    return name.compare(dot + 1, std::string::npos, "toml") == 0 ? ConfigKind::Toml : ConfigKind::Json;
}

Result<ConfigDoc> load_config_doc(std::optional<std::string_view> text, const std::filesystem::path& path,
                                  std::optional<std::string_view> schema, ReadFor read_for, jsonc::Syntax syntax) {
    const ConfigKind kind = config_kind(path);
    const std::string shown = platform::display_path(path);
    // A put-back takes out what a connect wrote from whatever a tool reads.
    if (read_for == ReadFor::PutBack) syntax = jsonc::Syntax::WithComments;
    // body and trail are views into the caller's text; lead is a string because it may join two
    // pieces, the byte-order mark and the white space after it.
    std::string_view body;
    std::string lead;
    std::string_view trail;
    if (text) {
        std::string_view rest = *text;
        // The tools read JSON past a byte-order mark, and it stays in front
        // of whatever is written. (The TOML editor keeps its own.)
        if (kind == ConfigKind::Json && rest.starts_with(kByteOrderMark)) {
            // Moved to lead before the trim and the parse. It stays there even when only blank
            // text follows, and then goes in front of the new document.
            lead = kByteOrderMark;
            rest.remove_prefix(kByteOrderMark.size());
        }
        if (!text::is_valid_utf8(rest)) return unexpected(unreadable(kind, rest, shown, read_for, syntax));
        body = text::trim_unicode_space(rest);
        // Blank text is a new document, rendered as one.
        if (!body.empty()) {
            // body lies within rest, so the distance between their starts is the length of the
            // leading white space. For "\n{}\n" start is 1 and body is 2 bytes long: lead gets the
            // first line feed, and trail gets what follows from byte 3, the last one.
            const auto start = static_cast<std::size_t>(body.data() - rest.data());
            lead += rest.substr(0, start);
            trail = rest.substr(start + body.size());
        }
    }
    // An empty body stands for a missing file as well as a blank one; neither goes to a parser,
    // which gets only text with something in it.
    auto made = [&]() -> Result<ConfigDoc> {
        if (kind == ConfigKind::Toml) {
            if (body.empty()) return ConfigDoc(toml::Document());
            auto doc = toml::Document::parse(body);
            if (!doc) return unexpected(unreadable(kind, body, shown, read_for, syntax));
            return ConfigDoc(std::move(*doc));
        }
        if (body.empty()) {
            boost::json::object root;
            // Only a new JSON document gets the schema; a file that already has content isn't
            // given one, and for TOML the argument has no effect.
            if (schema) root["$schema"] = *schema;
            return ConfigDoc(jsonc::Document::make(root));
        }
        auto doc = jsonc::Document::parse(body, syntax);
        if (!doc) return unexpected(unreadable(kind, body, shown, read_for, syntax));
        return ConfigDoc(std::move(*doc));
    }();
    if (!made) return made;
    made->path_ = shown;
    made->read_for_ = read_for;
    made->lead_ = std::move(lead);
    // Copied, because the document may outlive the text that the view points into.
    made->trail_ = std::string(trail);
    return made;
}

Result<void> set_config_key_path(ConfigDoc& doc, std::span<const std::string> keys, boost::json::value value) {
    // An empty path is an error here, while remove_config_key_path takes it as nothing to do.
    if (keys.empty()) return unexpected(CoreError::other("empty config key"));
    if (auto* t = std::get_if<toml::Document>(&doc.doc_)) {
        auto r = t->set(keys, value);
        if (!r) return unexpected(toml_edit_error(r.error(), doc.path_, doc.read_for_));
        return {};
    }
    // The variant has just two alternatives, so once TOML is ruled out this is the JSON document.
    auto r = std::get<jsonc::Document>(doc.doc_).set(keys, value);
    if (!r) return unexpected(json_edit_error(r.error(), doc.path_, doc.read_for_));
    return {};
}

Result<void> remove_config_key_path(ConfigDoc& doc, std::span<const std::string> keys) {
    if (keys.empty()) return {};
    if (auto* t = std::get_if<toml::Document>(&doc.doc_)) {
        auto r = t->remove(keys);
        if (!r) return unexpected(toml_edit_error(r.error(), doc.path_, doc.read_for_));
        return {};
    }
    auto r = std::get<jsonc::Document>(doc.doc_).remove(keys);
    if (!r) return unexpected(json_edit_error(r.error(), doc.path_, doc.read_for_));
    return {};
}

Result<void> restore_config_key(ConfigDoc& doc, std::span<const std::string> keys, const boost::json::value& value,
                                const ConfigDoc& earlier) {
    auto* t = std::get_if<toml::Document>(&doc.doc_);
    const auto* was = std::get_if<toml::Document>(&earlier.doc_);
    // Lines can be carried over only between two TOML documents. An empty path skips this step too
    // and gets its error from set_config_key_path.
    if (t && was && !keys.empty()) {
        auto restored = t->restore_line(keys, *was);
        if (!restored) return unexpected(toml_edit_error(restored.error(), doc.path_, doc.read_for_));
        // True means the old line is back and the work is done; false isn't a failure but leads on
        // to setting the plain value below.
        if (*restored) return {};
    }
    return set_config_key_path(doc, keys, value);
}

std::string config_doc_text(const ConfigDoc& doc) {
    if (const auto* t = std::get_if<toml::Document>(&doc.doc_)) return doc.lead_ + t->text() + doc.trail_;
    return doc.lead_ + std::get<jsonc::Document>(doc.doc_).text() + doc.trail_;
}

boost::json::value config_doc_to_json(const ConfigDoc& doc) {
    if (const auto* t = std::get_if<toml::Document>(&doc.doc_)) return t->to_json();
    return std::get<jsonc::Document>(doc.doc_).to_json();
}

// Read as for a connect, so under Strict a JSON file with comments gives null. Blank text is no
// failure: it gives the new document's object, which callers can tell from null.
boost::json::value load_config_as_json(std::string_view text, const std::filesystem::path& path,
                                       jsonc::Syntax syntax) {
    auto doc = load_config_doc(text, path, std::nullopt, ReadFor::Connect, syntax);
    if (!doc) return nullptr;
    return config_doc_to_json(*doc);
}

}  // namespace strell_core::connect
