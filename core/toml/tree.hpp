#pragma once
// The editor's lossless view of one TOML text. Parsing cuts the text into
// lines (blank lines, comments, key/value pairs, headers) that together cover
// every byte, in order, so the text is the concatenation of its lines; key
// parts and values keep the spans they came from. On top of the lines sits the
// table tree that the text means (which table each key belongs to, and how the
// table got there: a header, a dotted key, an inline table), in document
// order. Edits never change a tree: they splice the text and parse it again.
//
// Internal to core/toml; users of the editor go through toml::Document.

#include <boost/json/object.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/toml/error.hpp"

namespace strell_core::toml::tree {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// A text may start with one; it belongs to the first line's leading space.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Arrays and inline tables nest no deeper than this.
inline constexpr int kMaxDepth = 128;

struct Span {
    std::uint32_t begin = 0, end = 0;
};

struct KeyPart {
    Span raw;          // as written, quotes included
    std::string name;  // what it says
};

// A key as written: one part, or several joined by dots.
struct Key {
    std::vector<KeyPart> parts;
    Span span;
};

enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

struct Value;

struct InlineMember {
    Key key;
    std::uint32_t value = kNone;  // index into Tree::values
};

struct Value {
    ValueKind kind = ValueKind::String;
    Span span;
    // String: the text it holds; DateTime: its normalised text (date_time_text).
    std::string text;
    std::int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::vector<std::uint32_t> items;    // Array: indices into Tree::values
    std::vector<InlineMember> members;   // InlineTable
};

enum class LineKind : std::uint8_t { Blank, Comment, KeyValue, Table, ArrayTable };

// One line of the text, through its line break (the last line may have none).
// A key/value pair whose value runs over several lines is one Line.
struct Line {
    LineKind kind = LineKind::Blank;
    Span span;
    std::uint32_t content = 0;    // first byte after the leading white space
    Key key;                      // KeyValue: its key; Table, ArrayTable: the header's key
    std::uint32_t value = kNone;  // KeyValue: index into Tree::values
};

// A header and the lines up to the next header; the first section is the
// root's lines before any header and has no header.
struct Section {
    std::uint32_t first_line = 0, end_line = 0;  // [first_line, end_line) of Tree::lines
    bool has_header = false;
    std::vector<std::string> path;               // the header's key, part by part
};

enum class NodeKind : std::uint8_t { Table, ArrayOfTables, Value };

// How a table came to be, which decides where its text lives.
enum class TableForm : std::uint8_t {
    Root,
    Header,    // its own [header] section
    Implicit,  // named only by the headers of tables below it: no text of its own
    Dotted,    // made by dotted keys (a.b = 1) in one section or inline table
    Inline,    // an inline table value { ... }
};

struct Node {
    NodeKind kind = NodeKind::Table;
    TableForm form = TableForm::Root;
    std::string raw_key;  // its own key as first written (quotes included)
    // Table: members in document order, and the same by name.
    std::vector<std::pair<std::string, std::uint32_t>> members;
    std::map<std::string, std::uint32_t, std::less<>> by_name;
    std::uint32_t value = kNone;  // Value, Inline: index into Tree::values
    // Where its text is: for Header, its header line; for Value and Inline,
    // its key/value line, or its member's index in the inline table `owner`;
    // for Dotted, every such line or member that goes through it, in order.
    std::vector<std::uint32_t> spots;
    std::uint32_t owner = kNone;    // Value, Inline, Dotted inside an inline table: that table's value
    std::uint32_t section = kNone;  // Header: its section; the others outside inline tables: their lines' section
    // Dotted: the key parts from its section's (or inline table's) table down
    // to this one, as written and joined by dots.
    std::string prefix;
    std::vector<std::uint32_t> elements;  // ArrayOfTables: the element tables

    std::uint32_t find(std::string_view name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? kNone : it->second;
    }
};

struct Tree {
    std::vector<Line> lines;
    std::vector<Value> values;
    std::vector<Section> sections;
    std::vector<Node> nodes;  // nodes[0] is the root table
    // The text's line break ("\n", or "\r\n" when its first line break is one).
    std::string newline = "\n";
};

// Reads a TOML text. Meant to read whatever the reference reader takes (the
// editor's fuzz target holds it to that); it doesn't check everything TOML
// forbids, which is why the reference reader gates every text first.
Expected<Tree, ParseError> parse(std::string_view text);

// What the text means, as JSON: tables to objects in document order, arrays
// of tables to arrays of objects, NaN and infinities to null, date-times to
// their normalised text.
boost::json::object to_json(const Tree& tree);

// A date-time's normalised text from its fields: "1979-05-27T07:32:00.5Z",
// "-07:00" for an offset, the date or the time alone for local dates and
// times. `nanosecond` below 10^9; `offset_minutes` only for offset
// date-times. Both readers show date-times in this form, so they agree.
struct DateTimeFields {
    bool has_date = false, has_time = false, has_offset = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;
};
std::string date_time_text(const DateTimeFields& f);

}  // namespace strell_core::toml::tree
