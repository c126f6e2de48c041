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

// Whether some key matches both expressions ("*" is one chunk, "**" any
// number of chunks; wildcards inside a chunk are taken literally). With a
// plain key on one side this is whether the other expression covers it.
bool keyexpr_intersects(std::string_view a, std::string_view b);

}  // namespace strell_core::transport::zenoh
