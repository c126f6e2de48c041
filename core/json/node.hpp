#pragma once
// The strict reader's document tree. Unlike boost::json::value it keeps
// repeated member names (so records can refuse them) and, for JSON text, the
// byte offsets the record reader needs to say where a problem lies.

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/base/result.hpp"

namespace strell_core::json {

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;  // Kind::UInt: whole, non-negative
    std::int64_t sint = 0;   // Kind::Int: whole, negative
    double real = 0;         // Kind::Double: written with a fraction or exponent, or beyond 64 bits
    std::string string;
    std::vector<Node> items;
    std::vector<Member> members;

    // Byte offsets in the text (all zero for in-memory values): the value's
    // first byte, one past its last, and one past the white space after it.
    std::uint32_t start = 0, end = 0, end_ws = 0;

    bool is_null() const { return kind == Kind::Null; }
};

struct Member {
    std::string key;
    std::uint32_t key_end_ws = 0;  // one past the key's closing quote and the white space after it
    Node value;
};

// Maps byte offsets of one text to positions.
class LineTable {
public:
    explicit LineTable(std::string_view text);
    Position at(std::uint32_t offset) const;

private:
    std::vector<std::uint32_t> starts_;
};

// A parsed JSON text.
struct Document {
    Node root;
    LineTable lines;
};

inline constexpr int kMaxDepth = 128;

// For the bodies the gateway parses with boost::json::parse (requests, and
// the translators' streams): the same nesting limit in place of Boost's 32,
// which real tool schemas pass.
inline constexpr boost::json::parse_options kBodyParseOptions{.max_depth = kMaxDepth};

// Strict JSON (no comments, no trailing commas), nesting below kMaxDepth,
// valid UTF-8, nothing but white space after the value.
Expected<Document, ReadError> parse_document(std::string_view text);

// The same text as an in-memory value: a repeated member keeps its last value
// (at the place of its first occurrence); whole non-negative numbers that fit
// are int64, larger ones uint64.
Expected<boost::json::value, ReadError> parse_value(std::string_view text);

boost::json::value to_value(const Node& node);
Node from_value(const boost::json::value& value);

}  // namespace strell_core::json
