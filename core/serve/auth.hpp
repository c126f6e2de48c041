#pragma once
// Which browser pages may use the gateway, and the cross-origin headers that
// let an allowed page read a reply: the Origin and Host checks, the preflight
// reply, the CORS headers every reply builder adds, and the gateway's own
// reply header names with the encoding of their values.
// Everything here is a pure function of its inputs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/serve/message.hpp"

namespace strell_core::serve {

using OriginSet = std::unordered_set<std::string>;

inline constexpr std::string_view kDestinationHeader = "x-tarnwick-destination";
inline constexpr std::string_view kModelHeader = "x-tarnwick-model";
inline constexpr std::string_view kNameHeader = "x-tarnwick-name";
inline constexpr std::string_view kStepHeader = "x-tarnwick-step";

// The allowed origins (a snapshot taken at the start of the request) with the
// request's Origin value as received.
struct OriginContext {
    std::shared_ptr<const OriginSet> allowed;
    std::optional<std::string> origin;
};

// No Origin, an allowed one (byte for byte), or a loopback URL.
bool origin_allowed(const OriginContext& context);
// The host header names this computer through loopback, or there is none.
bool host_is_loopback(const HeaderList& headers);
// An http URL whose host is exactly localhost, 127.0.0.1 or [::1].
bool is_loopback_url(std::string_view text);

// Vary, and for an acceptable Origin the allow-origin and expose headers.
void cors_headers(const OriginContext& context, HeaderList& reply);
// 204 with the allowed methods, the asked headers, private-network access
// when asked exactly, the max age, then the CORS headers.
Reply cors_preflight_reply(const HeaderList& request, const OriginContext& context);

// The four gateway reply header names joined with ", ".
const std::string& reply_header_names();

// Header text with every "%" and every byte outside printable ASCII written
// as "%" and two upper-case hex digits, so any text can travel in a header.
std::string encode_header_value(std::string_view text);

}  // namespace strell_core::serve
