#pragma once
// The one JSON writer: compact, or pretty with two spaces per level. Numbers
// are written shortest-round-trip; whole doubles keep ".0"; non-finite
// doubles are written as null.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace strell_core::json {

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void number(std::uint64_t v);
    void number(std::int64_t v);
    void number(double v);
    void number_f32(float v);
    void string(std::string_view s);
    void value(const boost::json::value& v);
    void value(const boost::json::object& o);
    // A number already written as JSON, put out as it stands: another
    // program's number that no 64-bit integer or double holds exactly.
    void raw_number(std::string_view json_number);

    // Room for this many bytes of text, when the caller knows about how much
    // it will write.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    bool pretty_;
    int depth_ = 0;
    bool first_ = true;      // nothing written yet in the current container
    bool after_key_ = false;
};

// Shortest round-trip text of a double as JSON writes it: "1.0", "0.1",
// "1e16", "1.5e-7"; null for non-finite values.
std::string format_double(double v);
std::string format_float(float v);

// How an error message shows a floating-point number: plain decimal
// notation, never an exponent, ".0" on whole values ("3.0", "0.0000001").
std::string display_double(double v);

// Appends s as a JSON string literal (quotes and escapes included).
void append_quoted(std::string& out, std::string_view s);

std::string to_text(const boost::json::value& v, bool pretty = false);

}  // namespace strell_core::json
