#pragma once
// What can go wrong with one outbound HTTP request. Each failure has a kind
// that callers switch on (the route executor tells an unreachable peer from a
// refused one, a timeout from a reset) and a text for logs and users. The
// address in the text never carries a user name, password, query or fragment.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.hpp"

namespace strell_core::http {

enum class ClientErrorKind : std::uint8_t {
    // The address, a header or the proxy setting cannot be sent as it is.
    InvalidRequest,
    // The host name did not resolve.
    Dns,
    // Nothing accepts connections at the address.
    ConnectRefused,
    // The host or its network cannot be reached, or the address is unusable here.
    Unreachable,
    // Any other failure to open the connection.
    Connect,
    // The TLS handshake failed or the server's certificate was refused.
    Tls,
    // The proxy answered the tunnel request with a refusal.
    ProxyRefused,
    // The connect limit, the limit between two reads or the request's own
    // deadline passed.
    Timeout,
    // The connection broke before the reply's status line arrived; the
    // request may have reached the server.
    ResetBeforeStatus,
    // The connection broke after the status line, before the body ended.
    ResetAfterStatus,
    // The body collected whole was longer than the caller's cap.
    BodyTooLarge,
    // The server's bytes are not an HTTP/1.1 reply.
    Protocol,
    // The caller's request body stream failed or gave another length than it
    // announced.
    RequestBody,
    // The caller cancelled the request.
    Cancelled,
    // A redirect that is not followed: too many, from https to http, or
    // without a usable Location.
    Redirect,
};

// A few words naming the kind, the start of every error text ("dns error", ...).
std::string_view kind_words(ClientErrorKind kind);

// True for the library's error of a request that reached no server: no
// such host, no route, refused, no connection in time, a proxy that wouldn't
// tunnel (by the client's kind it carries).
bool reached_no_server(const CoreError& error);

struct ClientError {
    ClientErrorKind kind = ClientErrorKind::Connect;
    // What happened, in a few words of its own ("Connection refused",
    // "certificate verify failed: certificate has expired").
    std::string detail;
    // The request's address without user name, password, query and fragment.
    std::string url;
    // The operating system's or library's error, when one is behind it.
    std::error_code cause;
    // Timeout: it was the request's limit on the wait for the reply head.
    bool head_limit = false;

    // "{kind words} for {url}: {detail}".
    std::string text() const;
    // The library's error of the http kind: this text, then the cause's own
    // text unless it already stands in it.
    CoreError to_core_error() const;

    friend bool operator==(const ClientError&, const ClientError&) = default;
};

}  // namespace strell_core::http
