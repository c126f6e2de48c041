#pragma once
// The debug form of the status records, for logs and test failure messages:
// the type name, then each member in declared order as `name: value`.
// Enumerations print by their CamelCase names (`NeedsSetup`, `Loading`),
// texts quoted, nothing as `None`, free JSON values (and records whose JSON
// form is hand-written) as their compact JSON text.
//
//   ModelView { pipeline_id: "p1", model_name: "m.gguf", display_name: None, ... }

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace strell_core::daemon::status {

// "needs_setup" -> "NeedsSetup".
std::string camel_case(std::string_view snake);

namespace debug_detail {

void append_quoted_text(std::string& out, std::string_view s);

template <class T>
void append(std::string& out, const T& v);

template <class T>
void append_record(std::string& out, const T& v) {
    out += json::Record<T>::name;
    out += " {";
    bool first = true;
    json::detail::for_each_member<T>([&](std::size_t, const auto& m) {
        out += first ? " " : ", ";
        first = false;
        out += m.name;
        out += ": ";
        append(out, v.*(m.ptr));
    });
    out += first ? "}" : " }";
}

template <class T>
void append(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        append_quoted_text(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        out += json::display_double(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        out += json::to_text(v, false);
    } else if constexpr (json::detail::is_optional<T>::value) {
        if (v) append(out, *v);
        else out += "None";
    } else if constexpr (json::detail::HasNames<T>) {
        out += camel_case(json::name_of(v));
    } else if constexpr (json::detail::HasRecord<T>) {
        append_record(out, v);
    } else if constexpr (requires { v.begin(); v.end(); typename T::mapped_type; }) {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v) {
            out += first ? "" : ", ";
            first = false;
            append_quoted_text(out, k);
            out += ": ";
            append(out, item);
        }
        out += '}';
    } else if constexpr (requires { v.begin(); v.end(); }) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            out += first ? "" : ", ";
            first = false;
            append(out, item);
        }
        out += ']';
    } else {
        // Records with a hand-written JSON form show as their compact JSON.
        out += json::write_compact(v);
    }
}

}  // namespace debug_detail

template <class T>
std::string debug_string(const T& v) {
    std::string out;
    debug_detail::append(out, v);
    return out;
}

}  // namespace strell_core::daemon::status

namespace strell_core::daemon::status {

// Lets gtest and log lines show any status record by its debug form.
template <class T>
    requires json::detail::HasRecord<T>
std::ostream& operator<<(std::ostream& out, const T& v) {
    return out << debug_string(v);
}

}  // namespace strell_core::daemon::status
