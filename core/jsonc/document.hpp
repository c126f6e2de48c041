#pragma once
// A format-keeping JSON document: another program's JSON settings file,
// edited by key path so that everything an edit doesn't touch keeps its
// bytes (indentation, member order, spacing, line ends, comments and the
// final line feed).
//
// The document is its text and a reading of it that knows where each member,
// its key, its value and its comma stand. An edit splices only what it
// changes: a value replaced in place, a member added after the last one of
// its object in the object's own layout (its indentation, the document's
// indentation step and its spacing around the colon), a member taken out
// with its comma and, when nothing else stands there, its line. The edited
// text is then read again, by the project's strict JSON reader over the text
// with its comments blanked, and kept only when it means what the edit
// meant; so a fault of the editor can't reach another program's file.
//
// Keys are matched exactly as given: never split at dots, never read as an
// array index. A Document is a plain value that touches no file.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace strell_core::jsonc {

enum class Syntax : std::uint8_t {
    // Plain JSON: no comments, no trailing commas, no member given twice.
    Strict,
    // JSON as the tools that read comments take it: "//" and "/* */"
    // comments and a comma before a closing bracket are allowed, and a
    // member given twice means its last value.
    WithComments,
};

// Why a text isn't plain JSON, for the words of a refusal.
enum class PlainFault : std::uint8_t {
    Comments,        // "//" or "/* */" comments
    TrailingComma,   // a comma right before a closing bracket
    RepeatedMember,  // a member given twice in one object
    NotAnObject,     // JSON, but its root isn't an object
    Syntax,          // not JSON, even with comments
};

// None for a plain JSON object; else the first thing in the way (comments,
// a trailing comma and a repeated member in the order the text has them).
std::optional<PlainFault> plain_json_fault(std::string_view text);

struct EditError {
    enum class Kind : std::uint8_t {
        EmptyPath,
        // `key`, a key on the path, holds something other than an object.
        NotAnObject,
        // The edited text didn't read back as the edit meant; the document
        // stays as it was.
        Unverified,
    };
    Kind kind;
    std::string key;
};

namespace detail {
struct Tree;
}

class Document {
public:
    // The text's root must be an object; none for anything else, or for text
    // the syntax doesn't allow.
    static std::optional<Document> parse(std::string_view text, Syntax syntax);

    // A new document holding `root`: pretty text, two spaces per level, one
    // line feed at the end.
    static Document make(const boost::json::object& root);

    const std::string& text() const { return text_; }

    // What the document means, members in document order (a member given
    // twice: its last value, at the place of its first).
    const boost::json::object& to_json() const { return view_; }

    // Puts `value` at the key path, making missing objects on the way. A
    // member that holds an equal value is left as it stands; one that holds
    // another value keeps its place and gets the new one; a new member goes
    // after the last member of its object. Fails with NotAnObject when a key
    // on the way holds something else; on any failure the document is
    // unchanged.
    Expected<void, EditError> set(std::span<const std::string> keys, const boost::json::value& value);

    // Removes the member at the key path and then every object left empty by
    // that, up to the root, which stays; an object on the path that was
    // already empty goes too. A path that leads nowhere else changes nothing.
    // Fails only with Unverified, leaving the document unchanged.
    Expected<void, EditError> remove(std::span<const std::string> keys);

private:
    Document(std::string text, Syntax syntax, std::shared_ptr<const detail::Tree> tree, boost::json::object view);
    Expected<void, EditError> keep(std::string next, const boost::json::object& expected);

    std::string text_;
    Syntax syntax_ = Syntax::Strict;
    std::shared_ptr<const detail::Tree> tree_;
    boost::json::object view_;
};

}  // namespace strell_core::jsonc
