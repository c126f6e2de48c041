#pragma once
// The gateway's own error replies, in the two shapes its clients read: the
// OpenAI shape {"error":{"message","type"}} and the Anthropic shape
// {"type":"error","error":{"type","message"}}. The caller picks the shape
// (the Anthropic one for /v1/messages and /v1/messages/count_tokens, for a
// model list asked with anthropic-version, and on the Claude gateway).

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/serve/auth.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

inline constexpr std::string_view kPeerGateHeader = "x-vexel-peer-gate";
inline constexpr std::string_view kPeerGateValue = "model-not-offered";

// "unavailable" for 503, "invalid_request_error" for 4xx, else "server_error".
std::string_view openai_error_type(std::uint16_t status) noexcept;
// The Anthropic error type of a status.
std::string_view anthropic_error_type(std::uint16_t status) noexcept;
// The status's standard reason phrase, or none.
std::optional<std::string_view> reason_phrase(std::uint16_t status) noexcept;

// {"error":{"message":M,"type":T}}, compact.
std::string error_object_body(std::string_view message, std::string_view type);
// The same with the OpenAI type of the status.
std::string openai_error_body(std::uint16_t status, std::string_view message);
boost::json::value anthropic_error_body(std::uint16_t status, std::string_view message);
std::string anthropic_error_reply(std::uint16_t status, std::string_view message);
// The Anthropic body with the gateway's stand-in text for the status.
std::string anthropic_status_error_body(std::uint16_t status);

// The status, content-type application/json, the body, the CORS headers.
Reply error_reply(bool anthropic, std::uint16_t status, std::string_view message, const OriginContext& origin);
// As error_reply, except that the Anthropic shape carries the status's
// stand-in text instead of the message.
Reply plain_error_reply(bool anthropic, std::uint16_t status, std::string_view message, const OriginContext& origin);
// 503 with x-vexel-peer-gate: model-not-offered, no body, no content type.
Reply peer_gate_reply(const OriginContext& origin);

// An upstream error body turned into the Anthropic shape; none when it is
// in that shape already or carries no message text.
std::optional<boost::json::value> anthropic_error_from_upstream(std::uint16_t status, const boost::json::value& body);

}  // namespace strell_core::serve
