/*
 * Turns JSON values and key names into TOML text, and predicts how that text reads back as JSON.
 * Values go through one recursive writer that appends to a single string, choosing a quoting style
 * for each string and key on the way. The read-back prediction walks the same value separately and
 * must make the same choices about nulls and large integers, so a change to one walk needs the
 * matching change in the other.
 */
#include "core/toml/write.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/json/write.hpp"

namespace strell_core::toml {

namespace {

// An empty name is not bare, so key_text writes it as a pair of quotes.
bool bare(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Takes an unsigned char because bytes of multi-byte UTF-8 characters would be negative in a
// signed char and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string basic_quoted(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (is_control(c)) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// A literal string needs no escapes, so paths with backslashes and texts
// with double quotes stay readable; it can hold neither a single quote nor
// a control character.
std::string quoted(std::string_view s) {
    bool wants_literal = false;
    bool literal_ok = true;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') wants_literal = true;
        // Tab is the one control character a literal string may hold. A line break rules the
        // literal form out, so the result stays on one line.
        if (c == '\'' || (is_control(c) && c != '\t')) literal_ok = false;
    }
    if (wants_literal && literal_ok) return "'" + std::string(s) + "'";
    return basic_quoted(s);
}

std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The JSON writer's form ("1.0", "1e16", "1.5e-7") is TOML too.
    return json::format_double(d);
}

void append_value(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        // Writes nothing, which would leave a key without a value; value_text and the loops below
        // drop nulls before they get here.
        case boost::json::kind::null: break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
        case boost::json::kind::uint64: {
            const std::uint64_t u = v.get_uint64();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) out += std::to_string(u);
            else out += float_text(static_cast<double>(u));
            break;
        }
        case boost::json::kind::double_: out += float_text(v.get_double()); break;
        case boost::json::kind::string: out += quoted(v.get_string()); break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_array()) {
                // Skipped before the separator is written, so [null, 1, null, 2] gives [1, 2].
                if (item.is_null()) continue;
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (kv.value().is_null()) continue;
                out += first ? "{ " : ", ";
                first = false;
                out += key_text(kv.key());
                out += " = ";
                append_value(out, kv.value());
            }
            // If no member was written, the opening brace wasn't either, so an object holding only
            // nulls becomes {}.
            out += first ? "{}" : " }";
            break;
        }
    }
}

}  // namespace

std::string key_text(std::string_view name) { return bare(name) ? std::string(name) : quoted(name); }

std::string dotted_key_text(std::span<const std::string> names) {
    std::string out;
    for (const auto& n : names) {
        // Testing for empty text finds the first part, since key_text returns at least two quotes
        // even for an empty name. The parts a and b.c give a."b.c".
        if (!out.empty()) out += '.';
        out += key_text(n);
    }
    return out;
}

// Only a top-level null gives nullopt; an array of nulls still gives [].
std::optional<std::string> value_text(const boost::json::value& v) {
    if (v.is_null()) return std::nullopt;
    std::string out;
    append_value(out, v);
    return out;
}

boost::json::value read_back_view(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::uint64: {
            const std::uint64_t u = v.get_uint64();
            // Mirrors append_value: up to INT64_MAX the number reads back as a signed integer, and
            // from 2^63 on as a double.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
            return static_cast<double>(u);
        }
        case boost::json::kind::double_:
            // nan and inf are written as TOML floats, but the JSON view shows them as null.
            if (!std::isfinite(v.get_double())) return nullptr;
            return v;
        case boost::json::kind::array: {
            boost::json::array a;
            // Nulls are tested on the input, not the result: [null, NaN] becomes [null], because
            // the NaN is written and keeps its place.
            for (const auto& item : v.get_array())
                if (!item.is_null()) a.push_back(read_back_view(item));
            return a;
        }
        case boost::json::kind::object: {
            boost::json::object o;
            for (const auto& kv : v.get_object())
                if (!kv.value().is_null()) o[kv.key()] = read_back_view(kv.value());
            return o;
        }
        default: return v;
    }
}

}  // namespace strell_core::toml
