#pragma once
// A format-keeping TOML document: another program's TOML file, edited by key
// path so that everything an edit doesn't touch keeps its bytes (comments,
// blank lines, white space, key order, quoting, inline tables, the order of
// tables, line breaks).
//
// The document is its text and a lossless reading of it (core/toml/tree.hpp).
// An edit splices only the spans it changes (a value, a line, a header with
// its lines, a member of an inline table) and reads the result again. Every
// text is also read by an independent reference reader: a text it refuses,
// or reads otherwise than this editor, is refused; an edited text that
// doesn't read back as the edit meant is never kept. So a fault of the editor
// can't reach another program's file.
//
// Keys are matched exactly as given: a key path never splits a key at dots
// and never leads into an array or an array of tables.
//
// A Document is a plain value: copies are cheap and independent, and it
// touches no file.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/toml/error.hpp"

namespace strell_core::toml {

namespace tree {
struct Tree;
}

class Document {
public:
    // The empty document.
    Document();

    static Expected<Document, ParseError> parse(std::string_view text);

    // The document's text: what was parsed, changed only where edits changed it.
    const std::string& text() const { return text_; }

    // What the document means: tables and inline tables as objects with their
    // members in document order, arrays of tables as arrays of objects, NaN
    // and infinities as null, date-times as their text in the form
    // "1979-05-27T07:32:00.5-07:00" (a local date or time alone as such).
    const boost::json::object& to_json() const { return view_; }

    // Puts `value` at the key path. Missing tables on the way are made (a
    // path a, b, c in an empty document gives the one header [a.b] with c in
    // it); a key that holds a value keeps its place, the white space around
    // the value and the comment after it; a table the key held is replaced
    // by the value; a new key goes after the last key/value of its table (a
    // new table after the last one below its parent). JSON null removes the
    // key and nothing else; objects become inline tables and arrays inline
    // arrays, their nulls left out; whole numbers beyond a signed 64-bit
    // integer become floats. Fails with NotATable when a key on the way
    // holds something other than a table or an inline table; on any failure
    // the document is unchanged.
    Expected<void, EditError> set(std::span<const std::string> keys, const boost::json::value& value);

    // Removes the value at the key path and then every table the removal left
    // empty, up to the root, which stays. A path that leads nowhere changes
    // nothing; the comments around a removed key stay. Fails only with
    // Unverified (see EditError), leaving the document unchanged.
    Expected<void, EditError> remove(std::span<const std::string> keys);

    // Puts back the `key = value` line that `keys` names in `earlier` (the
    // same file as it was before), byte for byte (the white space and the
    // comment on it included), among the keys of its table where it stood
    // there: after the key before it, else before the key after it. False,
    // with nothing changed, when the document holds the key already, when
    // the key isn't a line of its own in `earlier` (a dotted key, a member of
    // an inline table, a table) or when neither neighbour is in its place
    // here; the caller sets the value instead. Fails only with Unverified.
    Expected<bool, EditError> restore_line(std::span<const std::string> keys, const Document& earlier);

private:
    Document(std::string text, std::shared_ptr<const tree::Tree> tree, boost::json::object view);
    // Takes the edited text when it reads, by both readers, as one of the
    // views the edit may give.
    Expected<void, EditError> keep(std::string next, const std::vector<boost::json::object>& allowed);

    std::string text_;
    std::shared_ptr<const tree::Tree> tree_;
    boost::json::object view_;
};

}  // namespace strell_core::toml
