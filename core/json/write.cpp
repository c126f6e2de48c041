/*
 * Produces JSON text: numbers in their shortest round-trip digits, strings escaped, and commas,
 * line breaks and indentation placed as values arrive. Numbers are split into digits and a decimal
 * point position, then laid out. Writer remembers its depth, whether the current container is
 * still empty and whether a key awaits its value, and before_value acts on that state ahead of a
 * value. Callers must pair begin and end calls and follow a key with one value, as nothing here
 * checks it.
 */
#include "core/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace strell_core::json {

namespace {

// Splits the shortest round-trip form into its digits and the decimal
// exponent of the first digit (value = 0.d1d2d3... * 10^(exp)).
template <class F>
void shortest_digits(F v, std::string& digits, int& point) {
    // 1500 prints as 1.5e+03, giving digits "15" and point 4; 0.15 prints as 1.5e-01, giving "15"
    // and point 0.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    // atoi takes the leading plus in "+03", which std::from_chars would refuse.
    int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
    digits.clear();
    for (char c : mant)
        if (c >= '0' && c <= '9') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    point = exp10 + 1;  // position of the decimal point after the first `point` digits
}

// The layout JSON writers of this system have always used: plain decimal
// within a window around the decimal point, scientific outside it.
template <class F>
std::string format_finite(F v, int max_point, int min_point) {
    std::string out;
    // signbit also catches negative zero, which a test for v < 0 would miss; it prints as -0.0.
    if (std::signbit(v)) { out += '-'; v = -v; }
    if (v == 0) { out += "0.0"; return out; }
    std::string d;
    int kk = 0;
    shortest_digits(v, d, kk);
    int length = static_cast<int>(d.size());
    // `kk` is where the point falls and `k` the zeros needed to reach it. With the double limits
    // 16 and -5, 1500 has kk 4 and k 2 and gives 1500.0, and 12.5 has kk 2 and k -1 and is split
    // after two digits. 0.00001 has kk -4 and stays plain, 0.000001 has kk -5 and becomes 1e-6,
    // and 1e16 has kk 17 and stays 1e16.
    int k = kk - length;
    if (k >= 0 && kk <= max_point) {
        out += d;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_point) {
        out += d.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.substr(static_cast<std::size_t>(kk));
    } else if (kk > min_point && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    } else {
        out += d[0];
        if (length > 1) {
            out += '.';
            out += d.substr(1);
        }
        out += 'e';
        // One less than `kk`, as the point now follows the first digit: "15" with kk 21 is 1.5e20.
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    return format_finite(v, 16, -5);
}

// The limits differ from those for double: 1e13 is already scientific, while 0.000001 stays plain.
std::string format_float(float v) {
    if (!std::isfinite(v)) return "null";
    return format_finite(v, 13, -6);
}

// Never scientific, and non-finite values get names instead of null: 1e20 prints as
// 100000000000000000000.0.
std::string display_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string out;
    if (std::signbit(v)) { out += '-'; v = -v; }
    if (v == 0) return out + "0.0";
    std::string d;
    int kk = 0;
    shortest_digits(v, d, kk);
    int length = static_cast<int>(d.size());
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    } else if (kk >= length) {
        out += d;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else {
        out += d.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.substr(static_cast<std::size_t>(kk));
    }
    return out;
}

namespace {

// The bytes a JSON string can't hold as they are: controls, '"' and '\\'.
constexpr std::array<bool, 256> kEscaped = [] {
    // Bytes from 0x80 up stay false, so UTF-8 sequences pass through unchanged.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = t['\\'] = true;
    return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // Marks the first byte not yet copied, so a stretch without escapes goes out in one append.
    // For a"b, `a` is copied on reaching the quote, then comes the escape, and `b` follows after
    // the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast, bytes from 0x80 up could be negative and index outside the table.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!kEscaped[c]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void Writer::before_value() {
    // The comma and line break already went out ahead of the key.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    if (pretty_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    ++depth_;
    first_ = true;
}

void Writer::end_object() {
    // Lowered before indenting, so that the brace lines up with the line that opened it. An empty
    // object skips the break and prints as {}.
    --depth_;
    if (pretty_ && !first_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    out_ += '}';
    // One flag serves all depths: the container returned to now holds at least this object, so its
    // next value needs a comma.
    first_ = false;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    ++depth_;
    first_ = true;
}

void Writer::end_array() {
    --depth_;
    if (pretty_ && !first_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    out_ += ']';
    first_ = false;
}

void Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::null() { before_value(); out_ += "null"; }
void Writer::boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }

void Writer::number(std::uint64_t v) {
    before_value();
    // The longest value, 18446744073709551615, takes 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::number(double v) { before_value(); out_ += format_double(v); }
void Writer::number_f32(float v) { before_value(); out_ += format_float(v); }
void Writer::string(std::string_view s) { before_value(); append_quoted(out_, s); }
// Copied as given, so the caller must pass a valid JSON number.
void Writer::raw_number(std::string_view json_number) { before_value(); out_ += json_number; }

// Recurses with the nesting, so stack use follows the depth of the value. Integers have cases of
// their own because large ones would lose digits as a double.
void Writer::value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: null(); break;
        case boost::json::kind::bool_: boolean(v.get_bool()); break;
        case boost::json::kind::int64: number(v.get_int64()); break;
        case boost::json::kind::uint64: number(v.get_uint64()); break;
        case boost::json::kind::double_: number(v.get_double()); break;
        case boost::json::kind::string: string(v.get_string()); break;
        case boost::json::kind::array:
            begin_array();
            for (const auto& item : v.get_array()) value(item);
            end_array();
            break;
        case boost::json::kind::object: value(v.get_object()); break;
    }
}

void Writer::value(const boost::json::object& o) {
    begin_object();
    for (const auto& kv : o) {
        key(kv.key());
        value(kv.value());
    }
    end_object();
}

std::string to_text(const boost::json::value& v, bool pretty) {
    Writer w(pretty);
    w.value(v);
    return w.take();
}

}  // namespace strell_core::json
