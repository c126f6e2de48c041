#pragma once
// The request as the client writes it: the checks of the caller's headers,
// the head, and the body whole, streamed with its length or chunked. Used
// only by the client's files (core/http/client*.cpp).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "core/http/client.hpp"
#include "core/http/client_pool.hpp"
#include "core/http/client_timing.hpp"
#include "core/http/proxy.hpp"

namespace strell_core::http::detail {

// What makes the headers unsendable (a bad name, a line break or NUL in a
// value, a header the client writes itself), or none.
std::optional<std::string> header_problem(const Headers& headers);

// The request asks the server to close the connection after the reply.
bool asks_to_close(const Headers& headers);

// The request line and headers, with Host, Content-Length or
// Transfer-Encoding and a plain proxy's authorization added, in place of
// what `head` held (its room is used again).
void request_head(std::string& head, const Request& r, const Target& t, const std::optional<ProxyAddress>& proxy);

struct SendOutcome {
    // Bytes of the first write; 0 means nothing of the request left.
    std::size_t first_write = 0;
    std::optional<ClientError> error;
};

// The head and a whole body as far as the connection takes them at once,
// without a wait: sent when it took all (most requests), else none, with
// the bytes it took in `taken` for write_request to go on from.
std::optional<SendOutcome> write_request_now(Connection& c, const std::string& head, const RequestBody& body,
                                             std::size_t& taken);

// The request from its byte `already` on.
boost::asio::awaitable<SendOutcome> write_request(Connection& c, const std::string& head, RequestBody& body,
                                                  Timing& timing, const std::string& url, std::size_t already);

}  // namespace strell_core::http::detail
