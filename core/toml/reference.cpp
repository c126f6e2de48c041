// The only file that includes the reference library: its headers are heavy,
// and nothing else needs to see them.
#include "core/toml/reference.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <toml++/toml.h>

#include <cmath>

#include "core/toml/tree.hpp"

namespace strell_core::toml {

namespace {

// A null pointer marks a part the value lacks; its has_ flag is then left alone and date_time_text
// writes nothing for it. The editor's own reader fills the same struct, so both readers spell a
// date-time alike.
tree::DateTimeFields fields_of(const ::toml::date* d, const ::toml::time* t, const ::toml::time_offset* offset) {
    tree::DateTimeFields f;
    if (d) {
        f.has_date = true;
        f.year = d->year;
        f.month = d->month;
        f.day = d->day;
    }
    if (t) {
        f.has_time = true;
        f.hour = t->hour;
        f.minute = t->minute;
        f.second = t->second;
        f.nanosecond = t->nanosecond;
    }
    if (offset) {
        f.has_offset = true;
        f.offset_minutes = offset->minutes;
    }
    return f;
}

// Declared ahead because convert_table and convert call each other for nested tables.
boost::json::value convert(const ::toml::node& n);

boost::json::object convert_table(const ::toml::table& t) {
    boost::json::object o;
    for (const auto& [key, value] : t) o[key.str()] = convert(value);
    return o;
}

boost::json::value convert(const ::toml::node& n) {
    switch (n.type()) {
        case ::toml::node_type::table: return convert_table(*n.as_table());
        case ::toml::node_type::array: {
            boost::json::array a;
            for (const auto& item : *n.as_array()) a.push_back(convert(item));
            return a;
        }
        case ::toml::node_type::string: return boost::json::string(n.as_string()->get());
        case ::toml::node_type::integer: return n.as_integer()->get();
        case ::toml::node_type::floating_point: {
            const double d = n.as_floating_point()->get();
            // JSON has no infinity or NaN. value_json in tree.cpp gives null for them too, so the
            // two readings of `inf` agree.
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        case ::toml::node_type::boolean: return n.as_boolean()->get();
        case ::toml::node_type::date: {
            const auto& d = n.as_date()->get();
            return boost::json::string(tree::date_time_text(fields_of(&d, nullptr, nullptr)));
        }
        case ::toml::node_type::time: {
            const auto& t = n.as_time()->get();
            return boost::json::string(tree::date_time_text(fields_of(nullptr, &t, nullptr)));
        }
        case ::toml::node_type::date_time: {
            const auto& dt = n.as_date_time()->get();
            // A null offset means a local date-time, which isn't the same as an offset of 0
            // minutes: the first gets no suffix, the second gets `Z`.
            const ::toml::time_offset* offset = dt.offset ? &*dt.offset : nullptr;
            return boost::json::string(tree::date_time_text(fields_of(&dt.date, &dt.time, offset)));
        }
        case ::toml::node_type::none: break;
    }
    // Reached only for a node of type none, or one the switch has no case for.
    return nullptr;
}

}  // namespace

Expected<boost::json::object, std::string> read_reference(std::string_view text) {
    // toml++ reports bad syntax by throwing; only its parse_error becomes the error result here,
    // and other exceptions pass through. convert_table copies what it needs, so the result
    // outlives `t`.
    try {
        const ::toml::table t = ::toml::parse(text);
        return convert_table(t);
    } catch (const ::toml::parse_error& e) {
        return unexpected(std::string(e.description()));
    }
}

}  // namespace strell_core::toml
