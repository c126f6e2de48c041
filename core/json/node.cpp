/*
 * Reads JSON text strictly into a Node tree and converts between that tree and boost::json::value.
 * One recursive descent walks the text with a single cursor that only moves forward, and each
 * routine relies on its caller having left the cursor on the byte it expects. A syntax problem
 * leaves the descent as an exception holding a byte offset; parse_document catches it and turns
 * the offset into a line and column, so callers get a returned error. parse_value runs the descent
 * and then to_value, which drops the offsets and merges repeated member names.
 */
#include "core/json/node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace strell_core::json {

std::string ReadError::text() const {
    if (!place) return message;
    return message + " at line " + std::to_string(place->line) + " column " + std::to_string(place->column);
}

}  // namespace strell_core::json

namespace strell_core {

// The place is passed on only as words inside the message.
CoreError CoreError::json(const json::ReadError& e) { return json(e.text()); }

}  // namespace strell_core

namespace strell_core::json {

LineTable::LineTable(std::string_view text) {
    starts_.push_back(0);
    for (std::uint32_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') starts_.push_back(i + 1);
}

Position LineTable::at(std::uint32_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    auto line = static_cast<std::uint32_t>(it - starts_.begin());
    return Position{line, offset - *(it - 1)};
}

namespace {

// Unwinds the recursion from whatever depth the problem is found. The offset counts the bytes
// consumed, the offending one included: i_ at the end of the text, i_ + 1 when the bad byte has
// only been peeked at.
struct SyntaxFail {
    const char* message;
    std::uint32_t offset;
};

class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    Node document() {
        Node root;
        skip_ws();
        value(root, kMaxDepth);
        root.end_ws = skip_ws();
        // value() has already passed the white space after the root, so anything still here is a
        // second value or stray text, such as the x in `nullx`.
        if (i_ < t_.size()) throw SyntaxFail{"trailing characters", i_ + 1};
        return root;
    }

private:
    std::string_view t_;
    std::uint32_t i_ = 0;

    bool at_end() const { return i_ >= t_.size(); }
    // Does no bounds check; callers test at_end() first.
    char peek() const { return t_[i_]; }

    std::uint32_t skip_ws() {
        while (i_ < t_.size()) {
            char c = t_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
            else break;
        }
        return i_;
    }

    [[noreturn]] void eof(const char* what) { throw SyntaxFail{what, i_}; }
    [[noreturn]] void at_peek(const char* what) { throw SyntaxFail{what, i_ + 1}; }

    // Leaves the cursor one past the word. On a mismatch the cursor is on the wrong byte: `nul]`
    // fails at offset 4.
    void literal(std::string_view word) {
        // The first character has been matched by the caller.
        for (std::size_t k = 1; k < word.size(); ++k) {
            ++i_;
            if (at_end()) eof("EOF while parsing a value");
            if (t_[i_] != word[k]) throw SyntaxFail{"expected ident", i_ + 1};
        }
        ++i_;
    }

    // Expects the cursor on the value's first byte, white space already skipped, and leaves it
    // past the white space that follows, so array() and object() can look straight at the
    // separator. In ` 12 ,` the offsets are start 1, end 3, end_ws 4.
    void value(Node& n, int depth) {
        if (at_end()) eof("EOF while parsing a value");
        n.start = i_;
        char c = peek();
        switch (c) {
            case 'n': literal("null"); n.kind = Node::Kind::Null; break;
            case 't': literal("true"); n.kind = Node::Kind::Bool; n.boolean = true; break;
            case 'f': literal("false"); n.kind = Node::Kind::Bool; n.boolean = false; break;
            // string() starts inside the quotes, so the opening one is passed here.
            case '"': ++i_; n.kind = Node::Kind::String; string(n.string); break;
            case '[': array(n, depth); break;
            case '{': object(n, depth); break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) number(n);
                else at_peek("expected value");
        }
        n.end = i_;
        n.end_ws = skip_ws();
    }

    void array(Node& n, int depth) {
        // The depth is a by-value budget, so siblings do not use up each other's. Starting from
        // 128, the container at level 127 still sees 1 and passes, and the one at level 128
        // reaches 0 and is refused, which also bounds the recursion on the call stack.
        if (--depth == 0) at_peek("recursion limit exceeded");
        n.kind = Node::Kind::Array;
        ++i_;
        skip_ws();
        if (at_end()) eof("EOF while parsing a list");
        if (peek() == ']') { ++i_; return; }
        for (;;) {
            n.items.emplace_back();
            // The reference to the new item stays valid through the recursion, which grows only
            // the item's own vectors.
            value(n.items.back(), depth);
            if (at_end()) eof("EOF while parsing a list");
            char c = peek();
            if (c == ']') { ++i_; return; }
            if (c != ',') at_peek("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (at_end()) eof("EOF while parsing a value");
            // Checked here because value() would otherwise report the bracket as "expected value".
            if (peek() == ']') at_peek("trailing comma");
        }
    }

    void object(Node& n, int depth) {
        if (--depth == 0) at_peek("recursion limit exceeded");
        n.kind = Node::Kind::Object;
        ++i_;
        skip_ws();
        if (at_end()) eof("EOF while parsing an object");
        if (peek() == '}') { ++i_; return; }
        for (;;) {
            if (at_end()) eof("EOF while parsing an object");
            if (peek() != '"') at_peek("key must be a string");
            ++i_;
            // Appended without looking for the same key earlier, so repeated names stay in text
            // order.
            n.members.emplace_back();
            Member& m = n.members.back();
            string(m.key);
            m.key_end_ws = skip_ws();
            if (at_end()) eof("EOF while parsing an object");
            if (peek() != ':') at_peek("expected `:`");
            ++i_;
            skip_ws();
            value(m.value, depth);
            if (at_end()) eof("EOF while parsing an object");
            char c = peek();
            if (c == '}') { ++i_; return; }
            if (c != ',') at_peek("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (at_end()) eof("EOF while parsing a value");
            if (peek() == '}') at_peek("trailing comma");
        }
    }

    // Each digit is consumed before it is judged, so i_ already counts a bad one and needs no + 1.
    // `00e9` gives 0xE9; the result never passes 0xFFFF.
    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) eof("EOF while parsing a string");
            char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else throw SyntaxFail{"invalid escape", i_};
        }
        return v;
    }

    // Length of the valid UTF-8 sequence starting at i_, or 0.
    std::size_t utf8_len() const {
        auto u = [&](std::size_t k) { return static_cast<unsigned char>(t_[i_ + k]); };
        std::size_t left = t_.size() - i_;
        unsigned c = u(0);
        // Tests the bound before reading, so a sequence cut off by the end of the text counts as
        // invalid.
        auto cont = [&](std::size_t k) { return k < left && (u(k) & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            // The second byte's range rules out what the lead byte alone lets through: overlong
            // forms after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
            if (c == 0xE0 && u(1) < 0xA0) return 0;
            if (c == 0xED && u(1) > 0x9F) return 0;
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            if (c == 0xF0 && u(1) < 0x90) return 0;
            if (c == 0xF4 && u(1) > 0x8F) return 0;
            return 4;
        }
        return 0;
    }

    // Appends the decoded text up to the closing quote and steps past it. Plain ASCII is copied in
    // runs; the loop restarts after each escape or multi-byte character.
    void string(std::string& out) {
        for (;;) {
            std::uint32_t run = i_;
            while (i_ < t_.size()) {
                unsigned char c = static_cast<unsigned char>(t_[i_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(t_.data() + run, i_ - run);
            if (at_end()) eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') { ++i_; return; }
            if (c < 0x20) throw SyntaxFail{"control character (\\u0000-\\u001F) found while parsing a string", i_ + 1};
            if (c >= 0x80) {
                std::size_t n = utf8_len();
                if (n == 0) throw SyntaxFail{"invalid unicode code point", i_ + 1};
                out.append(t_.data() + i_, n);
                i_ += static_cast<std::uint32_t>(n);
                continue;
            }
            ++i_;  // backslash
            if (at_end()) eof("EOF while parsing a string");
            char e = t_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // A low surrogate is valid only as the second half of a pair, which is read
                    // below.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) throw SyntaxFail{"lone leading surrogate in hex escape", i_};
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
                            throw SyntaxFail{"unexpected end of hex escape", i_};
                        i_ += 2;
                        unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) throw SyntaxFail{"lone leading surrogate in hex escape", i_};
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default: throw SyntaxFail{"invalid escape", i_};
            }
        }
    }

    // Checks the JSON grammar by hand first, since from_chars would accept forms such as `01`,
    // then converts the exact span.
    void number(Node& n) {
        std::uint32_t begin = i_;
        bool negative = false;
        if (peek() == '-') { negative = true; ++i_; }
        if (at_end()) eof("EOF while parsing a value");
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (!digit()) throw SyntaxFail{"invalid number", i_ + 1};
        if (peek() == '0') {
            ++i_;
            if (digit()) throw SyntaxFail{"invalid number", i_ + 1};
        } else {
            while (digit()) ++i_;
        }
        // A fraction or exponent makes the number a Double even when its value is whole, as in
        // `1.0` or `1e2`.
        bool whole = true;
        if (!at_end() && peek() == '.') {
            whole = false;
            ++i_;
            if (!digit()) {
                if (at_end()) eof("EOF while parsing a value");
                throw SyntaxFail{"invalid number", i_ + 1};
            }
            while (digit()) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            whole = false;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (!digit()) {
                if (at_end()) eof("EOF while parsing a value");
                throw SyntaxFail{"invalid number", i_ + 1};
            }
            while (digit()) ++i_;
        }
        const char* b = t_.data() + begin;
        const char* e = t_.data() + i_;
        if (whole) {
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e) {
                    // An integer cannot hold the sign of `-0`, so it becomes a Double.
                    if (v == 0) { n.kind = Node::Kind::Double; n.real = -0.0; }
                    else { n.kind = Node::Kind::Int; n.sint = v; }
                    return;
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e) { n.kind = Node::Kind::UInt; n.uint = v; return; }
            }
        }
        // Whole numbers beyond 64 bits also arrive here: 18446744073709551616 is one past the
        // largest uint64 and is read as a Double, possibly rounded.
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            std::string s(b, e);
            // from_chars reports too large and too small alike and stores no value; strtod tells
            // them apart, giving infinity for `1e400` and zero for `1e-400`. It needs a terminated
            // string, hence the copy.
            double v = std::strtod(s.c_str(), nullptr);
            if (std::isinf(v)) throw SyntaxFail{"number out of range", i_};
            d = v;
        } else if (r.ec != std::errc()) {
            throw SyntaxFail{"invalid number", i_};
        }
        n.kind = Node::Kind::Double;
        n.real = d;
    }
};

}  // namespace

// The line table is built before the parse so that the handler can use it. The result holds copies
// and offsets, not views, so `text` need not outlive it.
Expected<Document, ReadError> parse_document(std::string_view text) {
    LineTable lines(text);
    try {
        Parser p(text);
        Node root = p.document();
        return Document{std::move(root), std::move(lines)};
    } catch (const SyntaxFail& f) {
        return unexpected(ReadError{f.message, lines.at(f.offset)});
    }
}

boost::json::value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.boolean;
        case Node::Kind::UInt:
            // 9223372036854775807 becomes an int64, and one more stays a uint64.
            if (n.uint <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.uint);
            return n.uint;
        case Node::Kind::Int: return n.sint;
        case Node::Kind::Double: return n.real;
        case Node::Kind::String: return boost::json::string(n.string);
        case Node::Kind::Array: {
            boost::json::array a;
            a.reserve(n.items.size());
            for (const auto& item : n.items) a.push_back(to_value(item));
            return a;
        }
        case Node::Kind::Object: {
            boost::json::object o;
            o.reserve(n.members.size());
            // `{"a":1,"b":2,"a":3}` becomes a = 3, b = 2.
            for (const auto& m : n.members) o.insert_or_assign(m.key, to_value(m.value));
            return o;
        }
    }
    return nullptr;
}

Node from_value(const boost::json::value& v) {
    Node n;
    switch (v.kind()) {
        case boost::json::kind::null: n.kind = Node::Kind::Null; break;
        case boost::json::kind::bool_: n.kind = Node::Kind::Bool; n.boolean = v.get_bool(); break;
        case boost::json::kind::int64: {
            std::int64_t i = v.get_int64();
            // Split by sign, not by stored type, so a 5 held as int64 gets the same kind as a 5
            // read from text.
            if (i >= 0) { n.kind = Node::Kind::UInt; n.uint = static_cast<std::uint64_t>(i); }
            else { n.kind = Node::Kind::Int; n.sint = i; }
            break;
        }
        case boost::json::kind::uint64: n.kind = Node::Kind::UInt; n.uint = v.get_uint64(); break;
        case boost::json::kind::double_: n.kind = Node::Kind::Double; n.real = v.get_double(); break;
        case boost::json::kind::string: n.kind = Node::Kind::String; n.string = std::string(v.get_string()); break;
        case boost::json::kind::array:
            n.kind = Node::Kind::Array;
            n.items.reserve(v.get_array().size());
            for (const auto& item : v.get_array()) n.items.push_back(from_value(item));
            break;
        case boost::json::kind::object:
            n.kind = Node::Kind::Object;
            n.members.reserve(v.get_object().size());
            for (const auto& kv : v.get_object())
                n.members.push_back(Member{std::string(kv.key()), 0, from_value(kv.value())});
            break;
    }
    return n;
}

Expected<boost::json::value, ReadError> parse_value(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return unexpected(std::move(doc).error());
    return to_value(doc->root);
}

}  // namespace strell_core::json
