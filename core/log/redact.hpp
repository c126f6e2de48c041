#pragma once
// Masking of credentials in texts that leave the agent (log notices, recent
// problems, status texts, diagnostics), and the category of a log event by
// its module path.

#include <string>
#include <string_view>

namespace strell_core::log {

// The text with the credentials it recognises replaced by "***": the user
// part of addresses ("scheme://user:pass@host" keeps the scheme and the
// host), and the value after a secret-like name followed by ":" or "="
// ("password", "passwd", "secret", "apikey", "key", "token",
// "authorization", "bearer", "credential", "signature", "sig"; a name counts
// only where no ASCII letter or digit stands before it, so "x-api-key" does
// and "monkey" does not), after an optional "Bearer " or "Basic ". A value
// runs to the next space, double quote, &, ', ), comma or }, across line
// breaks. Never fails.
std::string redact_secrets(std::string_view text);

// "authentication", "deployment", "configuration", "execution", "health" or
// "system", by the target's module path prefix.
std::string_view error_kind_name(std::string_view target) noexcept;

}  // namespace strell_core::log
