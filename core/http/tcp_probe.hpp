#pragma once
// One TCP connection attempt to host:port, name lookup included, bounded as a
// whole by a time limit: the quick question "does anything answer there?"
// that the route executor and the reachability watch ask. A connection that
// opens is closed again at once; nothing is sent.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace strell_core::http {

// Success when a connection opened; asio::error::timed_out when the limit
// passed first; otherwise the lookup's or the connect's error.
boost::asio::awaitable<boost::system::error_code> probe_tcp(std::string host, std::uint16_t port,
                                                            std::chrono::milliseconds limit);

}  // namespace strell_core::http
