#pragma once
// Key-expression validity as Zenoh routers enforce it: a "/"-separated list of
// non-empty chunks in canon form. A put on a text that breaks a rule fails
// before anything is sent, with the same wording Zenoh uses, so an operator
// reading a log line sees the familiar message.

#include <optional>
#include <string>
#include <string_view>

namespace strell_core::transport::zenoh {

// None when `text` is a valid canon key expression, else the error text
// ("Invalid Key Expr `{text}`: ...").
std::optional<std::string> keyexpr_error(std::string_view text);

}  // namespace strell_core::transport::zenoh
