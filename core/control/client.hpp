#pragma once
// The one client of Control's HTTPS API and the frame every Control call
// follows: the address from the client's base (device-scoped calls through
// agent_url), the device key through with_device_key, the reply through
// check_control_status, every failure a CoreError.
//
//   auto client = control_client_new(session.identity);
//   auto url = agent_url(client, "/available-models");      // not onboarded?
//   http::Request req{http::Method::Get, *url};
//   auto keyed = with_device_key(client, std::move(req));
//   auto reply = co_await client.http.send(std::move(*keyed));
//   if (!reply) ... http_error(reply.error()) ...
//   auto accepted = co_await check_control_status(std::move(*reply));

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/http/client.hpp"
#include "core/state/session.hpp"

namespace strell_core::control {

struct ControlClientSettings {
    // From the start of connecting until the reply body has been read.
    std::chrono::milliseconds deadline{30'000};
    // Redirects followed per request (GET only, never to http, without the
    // device key once the host changes).
    unsigned max_redirects = 10;
};

// Made for a purpose and never changed: another identity means a new client.
struct ControlClient {
    // The API base, e.g. "https://…/api/v1": the identity's api_url as
    // stored, else TARNWICK_API_BASE or the built-in address, without
    // trailing slashes.
    std::string base;
    std::optional<state::Identity> identity;
    // Copies share one connection pool.
    http::Client http;
};

using SharedControlClient = std::shared_ptr<const ControlClient>;

// A client that cannot be built (TLS unusable) is fatal: "build control HTTP
// client".
ControlClient control_client_new(std::optional<state::Identity> identity, const ControlClientSettings& settings = {});

// "{base}/agent/{device id, percent-encoded}{suffix}"; the suffix as given
// (callers encode the segments they put in it). NotOnboarded without an
// identity.
Result<std::string> agent_url(const ControlClient& client, std::string_view suffix);

// The request with "Authorization: Bearer {api key}"; NotOnboarded without an
// identity.
Result<http::Request> with_device_key(const ControlClient& client, http::Request request);

// ASCII letters, digits and "-._~" kept; every other byte as "%XX" in upper
// case.
std::string percent_encode_path_segment(std::string_view text);

// A refusal's body is read to at most this many bytes: an endless error body
// must not fill memory.
inline constexpr std::size_t kRefusalBodyLimit = 64 * 1024;
// Control's other replies (offers, credentials, keys, enrolments) are small
// JSON documents; a body beyond this is not one of them.
inline constexpr std::size_t kReplyBodyLimit = 4 * 1024 * 1024;

// 200 to 299 inclusive; anything else (1xx and 3xx that reach a caller
// included) is a refusal.
constexpr bool status_passes(unsigned status) { return status >= 200 && status <= 299; }

// 200 to 299: the reply, its body unread. Anything else: control_api_error.
boost::asio::awaitable<Result<http::Reply>> check_control_status(http::Reply reply);
// The same check under the name the download and update code use.
inline boost::asio::awaitable<Result<http::Reply>> read_control_reply(http::Reply reply) {
    return check_control_status(std::move(reply));
}

// ControlApi with the status and the body as text (invalid UTF-8 replaced,
// at most kRefusalBodyLimit bytes; empty when it can't be read).
boost::asio::awaitable<CoreError> control_api_error(http::Reply reply);

// The whole body of a reply as text, for every reply read from Control; the
// Http kind when it can't be read or runs past `limit` bytes.
boost::asio::awaitable<Result<std::string>> read_reply_text(http::Reply reply, std::size_t limit = kReplyBodyLimit);

// The Http kind for a reply body that doesn't read as the record expected,
// with the reader's text.
CoreError undecodable_reply(std::string_view reader_text);

// The Http kind for a failure of the HTTP client (its address already
// without user name, password, query and fragment); the Cancelled kind for a
// request its caller called off.
CoreError http_error(const http::ClientError& error);

// Control's refusal body {"detail": "..."}: the detail ("" when absent), or
// the Json error of a body that is not one such object.
Result<std::string> read_detail(std::string_view body);

}  // namespace strell_core::control
