/*
 * Reads a TOML text into a Tree in two passes and gives its meaning as JSON. Reader cuts the text
 * into lines, sections and values, each with its byte span; Builder then walks the sections in
 * order and links keys and headers into nodes, with node 0 as the root. Builder needs Reader's
 * finished output, and the parts refer to each other by index because the vectors holding them can
 * grow. Either pass stops by throwing Fail, which parse turns into a ParseError, so a half-built
 * tree never gets out. to_json goes down from the root through the nodes and the values they name.
 */
#include "core/toml/tree.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/base/text.hpp"

namespace strell_core::toml::tree {

namespace {

// Thrown by both passes and caught only in parse. `message` is a bare pointer, so it must be a
// string literal or something else that outlives the throw.
struct Fail {
    const char* message;
    std::uint32_t offset;
};

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters a number, boolean or date-time is made of; any other ends it.
bool is_token_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }

// Cuts the text into lines and values. Validation is the reference
// reader's job; this reader only has to find the structure of valid TOML,
// and fails on what it can't make sense of.
class Reader {
public:
    // Holds a view of the text and a reference to the tree, so both must outlive the reader. run()
    // expects an empty tree and is called once.
    Reader(std::string_view text, Tree& out) : t_(text), out_(out) {}

    void run() {
        // A byte-order mark belongs to the first line's leading space.
        if (t_.starts_with(kByteOrderMark)) i_ = kByteOrderMark.size();
        // Section 0 holds the keys before the first header. It exists even for an empty text, so
        // sections.back() below is valid from the start.
        out_.sections.push_back(Section{});
        while (i_ < t_.size()) {
            // The first line starts at byte 0 even when i_ already stands past a byte-order mark.
            // Line spans thus cover the text without a gap, each one beginning where the line
            // before it ended.
            const std::uint32_t begin = out_.lines.empty() ? 0 : i_;
            Line line;
            skip_ws();
            line.content = i_;
            const char c = peek();
            // Tested first because it also holds at the end of the text, where peek() gives '\0'.
            // Trailing spaces with no line break after them become a Blank line of their own.
            if (at_line_break()) {
                line.kind = LineKind::Blank;
                line_break();
            } else if (c == '#') {
                line.kind = LineKind::Comment;
                comment();
                line_break();
            } else if (c == '[') {
                header(line);
            } else {
                line.kind = LineKind::KeyValue;
                line.key = key();
                skip_ws();
                expect('=', "expected `=` after a key");
                skip_ws();
                line.value = value(0);
                line_end();
            }
            line.span = Span{begin, i_};
            const auto index = static_cast<std::uint32_t>(out_.lines.size());
            if (line.kind == LineKind::Table || line.kind == LineKind::ArrayTable) {
                out_.sections.back().end_line = index;
                Section s;
                s.first_line = index;
                s.has_header = true;
                for (const auto& p : line.key.parts) s.path.push_back(p.name);
                out_.sections.push_back(std::move(s));
            }
            out_.lines.push_back(std::move(line));
        }
        out_.sections.back().end_line = static_cast<std::uint32_t>(out_.lines.size());
    }

private:
    std::string_view t_;
    Tree& out_;
    std::uint32_t i_ = 0;
    bool newline_seen_ = false;

    // Past the end this gives '\0' instead of reading out of bounds. A NUL byte in the text looks
    // the same, so a test that must tell the two apart asks at_end() as well.
    char peek(std::uint32_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
    bool at_end() const { return i_ >= t_.size(); }
    [[noreturn]] void fail(const char* what) const { throw Fail{what, i_}; }

    void expect(char c, const char* what) {
        if (peek() != c || at_end()) fail(what);
        ++i_;
    }

    void skip_ws() {
        while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    }

    // The end of the text counts as a line break, so the last line may lack one. A lone '\r'
    // doesn't count.
    bool at_line_break() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

    // Consumes one line break (or nothing at the end of the text).
    void line_break() {
        if (at_end()) return;
        // The length of the break in bytes, 0 when there is none. This is where leftovers on a
        // line are refused: in `a = 1 x` the value ends after `1`, line_end skips the space, and
        // the failure is at `x`.
        std::uint32_t n = peek() == '\n' ? 1 : (peek() == '\r' && peek(1) == '\n') ? 2 : 0;
        if (n == 0) fail("expected a line break");
        // The first break alone decides the document's line break style, even when later ones
        // differ. Breaks between array items count too, since they also pass through here; those
        // inside multi-line strings don't.
        if (!newline_seen_) {
            newline_seen_ = true;
            out_.newline = n == 2 ? "\r\n" : "\n";
        }
        i_ += n;
    }

    void comment() {
        while (!at_end() && t_[i_] != '\n' && !(t_[i_] == '\r' && peek(1) == '\n')) ++i_;
    }

    // White space, a comment and the line break after a value or header.
    void line_end() {
        skip_ws();
        if (peek() == '#') comment();
        line_break();
    }

    void header(Line& line) {
        ++i_;
        // The two brackets must touch, both when opening and closing. In `[ [a]]` the space makes
        // this a plain table header, and key() then fails at the second bracket.
        const bool array = peek() == '[';
        if (array) ++i_;
        line.kind = array ? LineKind::ArrayTable : LineKind::Table;
        skip_ws();
        line.key = key();
        skip_ws();
        expect(']', "expected `]` after a table's name");
        if (array) expect(']', "expected `]]` after an array of tables' name");
        line_end();
    }

    Key key() {
        Key k;
        k.span.begin = i_;
        for (;;) {
            k.parts.push_back(key_part());
            k.span.end = i_;
            // White space is used up only when a dot follows it; otherwise the position goes back.
            // So the span of the key in `a . b = 1` is `a . b`, without the space before the
            // equals sign.
            const std::uint32_t after = i_;
            skip_ws();
            if (peek() != '.') {
                i_ = after;
                return k;
            }
            ++i_;
            skip_ws();
        }
    }

    KeyPart key_part() {
        KeyPart p;
        // `raw` keeps the spelling with its quotes and `name` the decoded key. The key `"a.b"` is
        // one part named a.b, not two. An empty name is accepted only when quoted.
        p.raw.begin = i_;
        const char c = peek();
        if (c == '"' && !at_end()) {
            ++i_;
            basic_string(p.name);
        } else if (c == '\'' && !at_end()) {
            ++i_;
            literal_string(p.name);
        } else {
            while (!at_end() && is_bare_key_char(t_[i_])) p.name += t_[i_++];
            if (p.name.empty()) fail("expected a key");
        }
        p.raw.end = i_;
        return p;
    }

    // Reads exactly `digits` digits and fails on fewer. Eight of them fill 32 bits, so `v` can't
    // overflow.
    std::uint32_t hex(int digits) {
        std::uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            const char c = peek();
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0 || at_end()) fail("expected a hexadecimal digit");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++i_;
        }
        return v;
    }

    // After the backslash of an escape in a basic string.
    void escape(std::string& out) {
        const char e = peek();
        if (at_end()) fail("unfinished escape");
        ++i_;
        switch (e) {
            case 'b': out += '\b'; return;
            case 't': out += '\t'; return;
            case 'n': out += '\n'; return;
            case 'f': out += '\f'; return;
            case 'r': out += '\r'; return;
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case 'u':
            case 'U': {
                const std::uint32_t cp = hex(e == 'u' ? 4 : 8);
                // Checked before append_utf8, since surrogates and numbers above 0x10FFFF have no
                // valid UTF-8 form.
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("escape of no Unicode scalar value");
                text::append_utf8(out, cp);
                return;
            }
            default: fail("unknown escape");
        }
    }

    // After the opening quote.
    void basic_string(std::string& out) {
        for (;;) {
            if (at_end()) fail("unfinished string");
            const char c = t_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\n' || c == '\r') fail("line break in a string");
            ++i_;
            // The escape is read together with its backslash, so the quote in `\"` never reaches
            // the closing test above.
            if (c == '\\') escape(out);
            else out += c;
        }
    }

    void literal_string(std::string& out) {
        for (;;) {
            if (at_end()) fail("unfinished string");
            const char c = t_[i_];
            if (c == '\'') {
                ++i_;
                return;
            }
            if (c == '\n' || c == '\r') fail("line break in a string");
            out += c;
            ++i_;
        }
    }

    // A line break right after the opening delimiter isn't part of the
    // string; line breaks inside it read as "\n", as the reference reader
    // reads them.
    void multi_line_string(std::string& out, char quote) {
        i_ += 3;
        if (peek() == '\n') ++i_;
        else if (peek() == '\r' && peek(1) == '\n') i_ += 2;
        for (;;) {
            if (at_end()) fail("unfinished multi-line string");
            const char c = t_[i_];
            if (c == quote && peek(1) == quote && peek(2) == quote) {
                // Up to two quotes before the closing three belong to the string.
                std::uint32_t run = 0;
                while (peek(run) == quote && i_ + run < t_.size()) ++run;
                // The run is the closing delimiter plus any quotes that end the string itself.
                // `"""a"""""` has a run of 5, so 5 - 3 = 2 quotes are appended and the string is
                // `a""`. A run of one or two quotes inside the string doesn't come here and is
                // copied like other characters.
                if (run > 5) fail("too many quotes at the end of a multi-line string");
                out.append(run - 3, quote);
                i_ += run;
                return;
            }
            if (c == '\r' && peek(1) == '\n') {
                out += '\n';
                i_ += 2;
                continue;
            }
            if (c == '\\' && quote == '"') {
                // A backslash at the end of a line drops the line break and
                // the white space after it.
                std::uint32_t j = i_ + 1;
                while (j < t_.size() && (t_[j] == ' ' || t_[j] == '\t')) ++j;
                // The loop below also passes over further line breaks, so blank lines after the
                // backslash vanish too. `one \` followed by an indented `two` on the next line
                // reads as `one two`.
                if (j < t_.size() && (t_[j] == '\n' || t_[j] == '\r')) {
                    i_ = j;
                    while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
                    continue;
                }
                // When only spaces or tabs follow the backslash, with no line break after them, i_
                // hasn't moved past them, so escape() sees the space and refuses it.
                ++i_;
                escape(out);
                continue;
            }
            out += c;
            ++i_;
        }
    }

    std::uint32_t push_value(ValueKind kind) {
        // The slot is taken before the contents are read, so a container has a lower id than its
        // items: in `[1, 2]` the array comes first, then 1, then 2. The caller sets span.end once
        // the closing character is consumed. Reading contents can grow out_.values, so callers
        // keep the id and index again instead of holding a reference.
        const auto id = static_cast<std::uint32_t>(out_.values.size());
        Value v;
        v.kind = kind;
        v.span.begin = i_;
        out_.values.push_back(std::move(v));
        return id;
    }

    // Inside arrays: white space, line breaks and comments.
    void skip_array_space() {
        for (;;) {
            skip_ws();
            if (peek() == '#') comment();
            // at_line_break() is also true at the end of the text, where line_break() consumes
            // nothing. Without the at_end() test an unclosed array would loop here forever.
            if (!at_end() && at_line_break()) line_break();
            else return;
        }
    }

    std::uint32_t value(int depth) {
        // Bounds the recursion through array() and inline_table(), which count alike, so a text of
        // endless opening brackets fails instead of using up the stack. value_json later goes down
        // the same nesting.
        if (depth >= kMaxDepth) fail("values nested too deeply");
        if (at_end()) fail("expected a value");
        const char c = peek();
        if (c == '"' || c == '\'') {
            const std::uint32_t id = push_value(ValueKind::String);
            std::string s;
            if (peek(1) == c && peek(2) == c) {
                multi_line_string(s, c);
            } else {
                ++i_;
                if (c == '"') basic_string(s);
                else literal_string(s);
            }
            out_.values[id].text = std::move(s);
            out_.values[id].span.end = i_;
            return id;
        }
        if (c == '[') return array(depth);
        if (c == '{') return inline_table(depth);
        return scalar();
    }

    std::uint32_t array(int depth) {
        const std::uint32_t id = push_value(ValueKind::Array);
        ++i_;
        for (;;) {
            skip_array_space();
            if (peek() == ']' && !at_end()) break;
            // Read into a local first: the recursive call can move out_.values, and a reference to
            // the array taken before it would dangle.
            const std::uint32_t item = value(depth + 1);
            out_.values[id].items.push_back(item);
            skip_array_space();
            // After a comma the loop starts again and may meet the closing bracket at once, so
            // `[1, 2,]` has two items. `[,]` fails, because scalar() finds no value at the comma.
            if (peek() == ',' && !at_end()) {
                ++i_;
                continue;
            }
            if (peek() == ']' && !at_end()) break;
            fail("expected `,` or `]` in an array");
        }
        ++i_;
        out_.values[id].span.end = i_;
        return id;
    }

    std::uint32_t inline_table(int depth) {
        const std::uint32_t id = push_value(ValueKind::InlineTable);
        ++i_;
        skip_ws();
        if (peek() == '}' && !at_end()) {
            ++i_;
            out_.values[id].span.end = i_;
            return id;
        }
        for (;;) {
            InlineMember m;
            m.key = key();
            skip_ws();
            expect('=', "expected `=` after a key");
            skip_ws();
            m.value = value(depth + 1);
            out_.values[id].members.push_back(std::move(m));
            skip_ws();
            // Unlike in arrays, only spaces and tabs are skipped between members, so a line break
            // there fails. So does a comma before the closing brace: key() finds no key at `}`.
            if (peek() == ',' && !at_end()) {
                ++i_;
                skip_ws();
                continue;
            }
            expect('}', "expected `,` or `}` in an inline table");
            break;
        }
        out_.values[id].span.end = i_;
        return id;
    }

    std::uint32_t scalar() {
        const std::uint32_t begin = i_;
        while (!at_end() && is_token_char(t_[i_])) ++i_;
        // A date and a time may be separated by a space.
        if (i_ - begin == 10 && t_[begin + 4] == '-' && t_[begin + 7] == '-' && peek() == ' ' && is_digit(peek(1)) &&
            is_digit(peek(2)) && peek(3) == ':') {
            ++i_;
            while (!at_end() && is_token_char(t_[i_])) ++i_;
        }
        const std::string_view token = t_.substr(begin, i_ - begin);
        if (token.empty()) fail("expected a value");
        Value v;
        v.span = Span{begin, i_};
        if (token == "true" || token == "false") {
            v.kind = ValueKind::Boolean;
            v.boolean = token == "true";
        } else if (token.find(':') != std::string_view::npos ||
                   (token.size() >= 10 && token[4] == '-' && token[7] == '-')) {
            // Numbers contain no colon, so one marks a time; a date alone is known by its dashes
            // at positions 4 and 7. `text` gets the normalised form, while the spelling in the
            // file stays reachable through the span.
            v.kind = ValueKind::DateTime;
            v.text = date_time(token, begin);
        } else {
            number(token, v, begin);
        }
        const auto id = static_cast<std::uint32_t>(out_.values.size());
        out_.values.push_back(std::move(v));
        return id;
    }

    void number(std::string_view token, Value& v, std::uint32_t at) {
        std::string s;
        for (char c : token)
            if (c != '_') s += c;
        // `digits` is the number without its sign, and a view of `s`, so `s` must not change from
        // here on. The sign is put back by `negative`, or by reading `s` itself for decimal
        // integers.
        std::string_view digits = s;
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (digits == "inf" || digits == "nan") {
            v.kind = ValueKind::Float;
            v.real = digits == "inf" ? HUGE_VAL : std::nan("");
            if (negative) v.real = -v.real;
            return;
        }
        const char* b = digits.data();
        const char* e = b + digits.size();
        // Must come before the test for a float, or the `e` in `0xe1` would make it one. The
        // prefix is cut off because from_chars doesn't accept it: `0xff` is read as `ff` in base
        // 16, giving 255.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
            const int base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
            std::uint64_t u = 0;
            auto r = std::from_chars(b + 2, e, u, base);
            // Read unsigned and then bounded, so 0x7fffffffffffffff is the highest value accepted.
            // The test of r.ptr refuses a token with characters left over, and a minus sign isn't
            // allowed with a prefix.
            if (r.ec != std::errc() || r.ptr != e || negative || u > static_cast<std::uint64_t>(INT64_MAX))
                throw Fail{"unreadable integer", at};
            v.kind = ValueKind::Integer;
            v.integer = static_cast<std::int64_t>(u);
            return;
        }
        if (digits.find_first_of(".eE") != std::string_view::npos) {
            double d = 0;
            auto r = std::from_chars(b, e, d);
            // from_chars leaves `d` untouched when the number is out of range, so strtod decides:
            // `1e400` becomes infinity, and a number too small becomes zero or close to it. The
            // copy into a string gives strtod the terminator it needs.
            if (r.ec == std::errc::result_out_of_range && r.ptr == e) {
                d = std::strtod(std::string(digits).c_str(), nullptr);
            } else if (r.ec != std::errc() || r.ptr != e) {
                throw Fail{"unreadable float", at};
            }
            v.kind = ValueKind::Float;
            v.real = negative ? -d : d;
            return;
        }
        // Read with its sign, so the most negative integer fits.
        std::string_view whole = s;
        // from_chars takes a leading minus but not a plus.
        if (!whole.empty() && whole[0] == '+') whole.remove_prefix(1);
        std::int64_t i = 0;
        auto r = std::from_chars(whole.data(), whole.data() + whole.size(), i);
        if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) throw Fail{"unreadable integer", at};
        v.kind = ValueKind::Integer;
        v.integer = i;
    }

    static int two_digits(std::string_view s, std::size_t at, std::uint32_t where) {
        if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) throw Fail{"unreadable date-time", where};
        return (s[at] - '0') * 10 + (s[at + 1] - '0');
    }

    static std::string date_time(std::string_view s, std::uint32_t where) {
        // `p` is the next unread byte. In `1979-05-27 07:32:00.50-07:00` the date ends at 10 and
        // the separator at 11; hour, minute and second are read at 11, 14 and 17, and `p` becomes
        // 19. The fraction gives 500000000 nanoseconds and the offset -(7 * 60 + 0) = -420
        // minutes. The result is `1979-05-27T07:32:00.5-07:00`.
        DateTimeFields f;
        std::size_t p = 0;
        if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
            f.has_date = true;
            f.year = two_digits(s, 0, where) * 100 + two_digits(s, 2, where);
            f.month = two_digits(s, 5, where);
            f.day = two_digits(s, 8, where);
            p = 10;
            if (p < s.size()) {
                if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') throw Fail{"unreadable date-time", where};
                ++p;
            }
        }
        if (p < s.size()) {
            f.has_time = true;
            f.hour = two_digits(s, p, where);
            if (p + 2 >= s.size() || s[p + 2] != ':') throw Fail{"unreadable date-time", where};
            f.minute = two_digits(s, p + 3, where);
            if (p + 5 >= s.size() || s[p + 5] != ':') throw Fail{"unreadable date-time", where};
            f.second = two_digits(s, p + 6, where);
            p += 8;
            if (p < s.size() && s[p] == '.') {
                ++p;
                const std::size_t first = p;
                // The worth of the first fraction digit in nanoseconds: `.5` adds 5 * 100000000.
                // After nine digits integer division has brought the scale to 0, so further digits
                // are dropped without rounding and the sum stays below one second.
                std::uint32_t scale = 100000000;
                while (p < s.size() && is_digit(s[p])) {
                    f.nanosecond += static_cast<std::uint32_t>(s[p] - '0') * scale;
                    scale /= 10;
                    ++p;
                }
                if (p == first) throw Fail{"unreadable date-time", where};
            }
            // Only a time with a date may have an offset. For `07:32:00Z` the `Z` stays unread and
            // the final test refuses it, as it does any other leftover.
            if (p < s.size() && f.has_date) {
                f.has_offset = true;
                if (s[p] == 'Z' || s[p] == 'z') {
                    ++p;
                } else if (s[p] == '+' || s[p] == '-') {
                    const int sign = s[p] == '-' ? -1 : 1;
                    const int hours = two_digits(s, p + 1, where);
                    if (p + 3 >= s.size() || s[p + 3] != ':') throw Fail{"unreadable date-time", where};
                    f.offset_minutes = sign * (hours * 60 + two_digits(s, p + 4, where));
                    p += 6;
                }
            }
        }
        if (p != s.size() || (!f.has_date && !f.has_time)) throw Fail{"unreadable date-time", where};
        return date_time_text(f);
    }
};

// Builds the table tree from the lines, by TOML's rules for which table each
// key and header names.
class Builder {
public:
    Builder(std::string_view text, Tree& tree) : t_(text), tr_(tree) {}

    void run() {
        // Node 0 is the root table, and to_json starts there, so nothing may be added before it.
        tr_.nodes.push_back(Node{});
        for (std::uint32_t s = 0; s < tr_.sections.size(); ++s) {
            // The node that receives the section's keys: the root for the first section, otherwise
            // the table or array element its header names.
            std::uint32_t current = 0;
            const Section& sec = tr_.sections[s];
            if (sec.has_header) current = header(s, sec.first_line);
            for (std::uint32_t l = sec.first_line + (sec.has_header ? 1 : 0); l < sec.end_line; ++l) {
                const Line& line = tr_.lines[l];
                if (line.kind != LineKind::KeyValue) continue;
                // kNone as the owner says that the spot is a line number and not the index of an
                // inline table's member.
                key_value(current, line.key, line.value, l, s, kNone, line.span.begin);
            }
        }
    }

private:
    std::string_view t_;
    Tree& tr_;

    [[noreturn]] static void fail(const char* what, std::uint32_t at) { throw Fail{what, at}; }

    std::string raw(const KeyPart& p) const { return std::string(t_.substr(p.raw.begin, p.raw.end - p.raw.begin)); }

    // Callers check find() first, or `members` would list a name twice. `members` keeps the
    // document order and `by_name` serves the lookup, so both must change together. The parent is
    // fetched after the push because that can move the nodes; for the same reason callers mustn't
    // hold a Node reference across this call.
    std::uint32_t add(std::uint32_t table, const KeyPart& part, Node n) {
        n.raw_key = raw(part);
        const auto id = static_cast<std::uint32_t>(tr_.nodes.size());
        tr_.nodes.push_back(std::move(n));
        Node& t = tr_.nodes[table];
        t.members.emplace_back(part.name, id);
        t.by_name.emplace(part.name, id);
        return id;
    }

    static Node make(NodeKind kind, TableForm form) {
        Node n;
        n.kind = kind;
        n.form = form;
        return n;
    }

    std::uint32_t header(std::uint32_t s, std::uint32_t l) {
        const Line& line = tr_.lines[l];
        const auto& parts = line.key.parts;
        const std::uint32_t at = line.span.begin;
        std::uint32_t table = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            std::uint32_t m = tr_.nodes[table].find(parts[i].name);
            if (m == kNone) {
                // A parent that no line has defined yet: `[a.b]` in an empty document makes `a`
                // Implicit and `b` Header. A later `[a]`, or dotted keys in the parent's section,
                // may still claim it.
                m = add(table, parts[i], make(NodeKind::Table, TableForm::Implicit));
            } else if (tr_.nodes[m].kind == NodeKind::ArrayOfTables) {
                // A path through an array of tables means its latest element: after two `[[x]]`
                // headers, `[x.y]` puts y into the second. `elements` is never empty here, since
                // the array's node gets its first element in the same call that makes it.
                m = tr_.nodes[m].elements.back();
            } else if (tr_.nodes[m].kind != NodeKind::Table || tr_.nodes[m].form == TableForm::Inline) {
                // Inline tables are complete where they are written, so `a = {}` followed by
                // `[a.b]` ends here. Tables made by headers or dotted keys may be passed through
                // to reach a new one below them.
                fail("a header names a value", at);
            }
            table = m;
        }
        const KeyPart& last = parts.back();
        std::uint32_t m = tr_.nodes[table].find(last.name);
        if (line.kind == LineKind::Table) {
            if (m == kNone) {
                m = add(table, last, make(NodeKind::Table, TableForm::Header));
            } else if (tr_.nodes[m].kind != NodeKind::Table || tr_.nodes[m].form != TableForm::Implicit) {
                fail("a table defined twice", at);
            }
            // An Implicit table being claimed keeps its node, its members and its place in its
            // parent. After `[a.b]`, a later `[a]` still has b and only gains its form, section
            // and header line.
            tr_.nodes[m].form = TableForm::Header;
            tr_.nodes[m].section = s;
            tr_.nodes[m].spots.assign(1, l);
            return m;
        }
        if (m == kNone) m = add(table, last, make(NodeKind::ArrayOfTables, TableForm::Header));
        else if (tr_.nodes[m].kind != NodeKind::ArrayOfTables) fail("an array of tables named like another value", at);
        // An element is pushed directly and not through add(), because it has no name in a table:
        // it is reached only through the array's `elements`.
        Node element = make(NodeKind::Table, TableForm::Header);
        element.raw_key = raw(last);
        element.section = s;
        element.spots.assign(1, l);
        const auto id = static_cast<std::uint32_t>(tr_.nodes.size());
        tr_.nodes.push_back(std::move(element));
        tr_.nodes[m].elements.push_back(id);
        return id;
    }

    // `spot` is the line in a section, or the member's index in the inline
    // table `owner`.
    void key_value(std::uint32_t table, const Key& key, std::uint32_t value, std::uint32_t spot, std::uint32_t section,
                   std::uint32_t owner, std::uint32_t at) {
        // Every part but the last names a Dotted table, found or made on the way; the last part
        // gets the value. `prefix` grows with each step in the file's own spelling, so for
        // `a."b".c` it is `a` and then `a."b"`. An inline table's members come back through this
        // method.
        const auto& parts = key.parts;
        std::string prefix;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i) prefix += '.';
            prefix += raw(parts[i]);
            std::uint32_t m = tr_.nodes[table].find(parts[i].name);
            if (m == kNone) {
                m = add(table, parts[i], make(NodeKind::Table, TableForm::Dotted));
            } else if (tr_.nodes[m].kind == NodeKind::Table && tr_.nodes[m].form == TableForm::Implicit &&
                       owner == kNone) {
                // A table so far named only by headers below it, now given
                // keys by dotted keys of its parent's section.
                tr_.nodes[m].form = TableForm::Dotted;
            } else if (tr_.nodes[m].kind != NodeKind::Table || tr_.nodes[m].form != TableForm::Dotted) {
                fail("a key defined twice", at);
            }
            Node& n = tr_.nodes[m];
            // No spots yet means that this is the table's first dotted key, so its prefix and its
            // place are recorded now.
            if (n.spots.empty()) {
                n.prefix = prefix;
                n.owner = owner;
                n.section = section;
            } else if (n.owner != owner || n.section != section) {
                // Spots are numbers within one section or one inline table, so a table whose keys
                // came from two of them would have spots that can't be told apart.
                fail("a table's dotted keys in two places", at);
            }
            n.spots.push_back(spot);
            table = m;
        }
        const KeyPart& last = parts.back();
        if (tr_.nodes[table].find(last.name) != kNone) fail("a key defined twice", at);
        const bool is_inline = tr_.values[value].kind == ValueKind::InlineTable;
        // An inline table becomes a Table node so that key paths can lead into it; an array stays
        // a plain Value, with no nodes for its contents. The form given to a Value node means
        // nothing: this class looks at the form only when the kind is Table.
        Node n = make(is_inline ? NodeKind::Table : NodeKind::Value, is_inline ? TableForm::Inline : TableForm::Root);
        n.value = value;
        n.owner = owner;
        n.section = section;
        n.spots.assign(1, spot);
        const std::uint32_t id = add(table, last, std::move(n));
        if (!is_inline) return;
        const std::size_t count = tr_.values[value].members.size();
        for (std::uint32_t k = 0; k < count; ++k) {
            // This reference survives the recursion because Builder never adds values; a reference
            // to a node wouldn't. For `p = {x = 1, y.z = 2}`, x gets spot 0, and y becomes a
            // Dotted table with spot 1, both owned by p's value.
            const InlineMember& member = tr_.values[value].members[k];
            key_value(id, member.key, member.value, k, kNone, value, member.key.span.begin);
        }
    }
};

boost::json::value value_json(const Tree& tree, std::uint32_t id);

// An inline table's members, their dotted keys made into nested objects.
boost::json::object inline_json(const Tree& tree, const Value& v) {
    // Works from the value and not from nodes, because inline tables inside arrays have none. An
    // inline table that is a key's value goes through its node in node_json instead.
    boost::json::object out;
    for (const auto& m : v.members) {
        boost::json::object* obj = &out;
        for (std::size_t i = 0; i + 1 < m.key.parts.size(); ++i) {
            // The lookup adds a null slot for a missing name, which then becomes an object; a
            // later member finds that object and adds to it. `{a.b = 1, a.c = 2}` gives one object
            // `a` with b and c.
            auto& slot = (*obj)[m.key.parts[i].name];
            if (!slot.is_object()) slot = boost::json::object();
            obj = &slot.get_object();
        }
        (*obj)[m.key.parts.back().name] = value_json(tree, m.value);
    }
    return out;
}

boost::json::value value_json(const Tree& tree, std::uint32_t id) {
    const Value& v = tree.values[id];
    switch (v.kind) {
        case ValueKind::String:
        // Date-times become strings, so `07:32:00` and `"07:32:00"` look the same in the JSON
        // view.
        case ValueKind::DateTime: return boost::json::string(v.text);
        case ValueKind::Integer: return v.integer;
        case ValueKind::Float:
            if (!std::isfinite(v.real)) return nullptr;
            return v.real;
        case ValueKind::Boolean: return v.boolean;
        case ValueKind::Array: {
            boost::json::array a;
            for (auto item : v.items) a.push_back(value_json(tree, item));
            return a;
        }
        case ValueKind::InlineTable: return inline_json(tree, v);
    }
    return nullptr;
}

boost::json::value node_json(const Tree& tree, std::uint32_t id) {
    const Node& n = tree.nodes[id];
    switch (n.kind) {
        case NodeKind::Value: return value_json(tree, n.value);
        case NodeKind::ArrayOfTables: {
            boost::json::array a;
            for (auto e : n.elements) a.push_back(node_json(tree, e));
            return a;
        }
        case NodeKind::Table: {
            boost::json::object o;
            // `members` is in document order, and the object keeps the order of insertion.
            for (const auto& [name, child] : n.members) o[name] = node_json(tree, child);
            return o;
        }
    }
    return nullptr;
}

void put_number(std::string& out, int v, int width) {
    // Pads on the left and never cuts: 5 in width 2 gives `05`, and a longer number stays whole.
    // `v` must not be negative, since the minus sign would count as a digit.
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

}  // namespace

std::string date_time_text(const DateTimeFields& f) {
    std::string out;
    if (f.has_date) {
        put_number(out, f.year, 4);
        out += '-';
        put_number(out, f.month, 2);
        out += '-';
        put_number(out, f.day, 2);
    }
    if (f.has_date && f.has_time) out += 'T';
    if (f.has_time) {
        put_number(out, f.hour, 2);
        out += ':';
        put_number(out, f.minute, 2);
        out += ':';
        put_number(out, f.second, 2);
        // Zero is left out because stripping its zeros would empty the string, and back() needs a
        // character. 1000000 is padded to `001000000` and stripped to `001`, giving `.001`. The
        // padding needs a value of at most nine digits, or 9 - frac.size() would wrap around.
        if (f.nanosecond != 0) {
            std::string frac = std::to_string(f.nanosecond);
            frac.insert(0, 9 - frac.size(), '0');
            while (frac.back() == '0') frac.pop_back();
            out += '.';
            out += frac;
        }
    }
    if (f.has_offset) {
        // `+00:00` and `Z` both arrive as 0 minutes and are written as `Z`, so the two spellings
        // mean the same in the view.
        if (f.offset_minutes == 0) {
            out += 'Z';
        } else {
            // Sign and size are split first so that division and remainder work on a positive
            // number: -90 gives 1 and 30, written `-01:30`.
            const int m = f.offset_minutes < 0 ? -f.offset_minutes : f.offset_minutes;
            out += f.offset_minutes < 0 ? '-' : '+';
            put_number(out, m / 60, 2);
            out += ':';
            put_number(out, m % 60, 2);
        }
    }
    return out;
}

Expected<Tree, ParseError> parse(std::string_view text) {
    Tree tree;
    // Each line but the last uses up at least one '\n', so this is the most lines there can be.
    // For values and nodes it is only an estimate, as one line can hold many; those vectors may
    // still grow.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    tree.lines.reserve(lines);
    tree.values.reserve(lines);
    tree.nodes.reserve(lines + 1);
    try {
        Reader(text, tree).run();
        Builder(text, tree).run();
    } catch (const Fail& f) {
        return unexpected(ParseError{f.message, f.offset});
    }
    return tree;
}

// as_object() throws on anything but an object, so this relies on node 0 being a Table.
boost::json::object to_json(const Tree& tree) { return node_json(tree, 0).as_object(); }

}  // namespace strell_core::toml::tree
