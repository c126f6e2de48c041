#pragma once
// The serving proxy's listener: binds the gateway port on loopback, or on
// every IPv4 interface while peer serving is switched on, binds again when
// the switch changes (connections already open go on), caps open connections
// at 512 from this computer and 64 from other devices (a connection waiting
// for its next request yields its place to a new one), and serves each
// connection as HTTP/1.1 with keep-alive, every request through the router.
//
//   runtime::spawn(asio::make_strand(io), "serving proxy",
//                  run_gateway_server(io, port, peer_serving, lan_bound, context, stop, settings));
//
// Run it on a strand: its waits race each other. Each connection runs as its
// own task on one of the server's connection threads, each an event loop of
// its own, so that a request and its upstream exchange stay on one thread;
// the threads end with the run (what is still open on them is dropped).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/context.hpp"

namespace strell_core::serve {

struct ServerSettings {
    std::string loopback_host = "127.0.0.1";
    std::string lan_host = "0.0.0.0";
    std::size_t loopback_connections = 512;
    std::size_t other_connections = 64;
    // A request head must arrive whole within this time and size, or the
    // connection ends (an oversized head is answered 431 first).
    std::chrono::milliseconds head_time_limit{30'000};
    std::size_t head_size_limit = 64 * 1024;
    // A request body that brings nothing new for this long is ended (408),
    // whatever is left of its whole-body deadline.
    std::chrono::milliseconds body_progress_limit{10'000};
    // Once a request body has had this long to come, it keeps up at least
    // body_min_rate bytes a second on average (0: no least rate), or is
    // ended (408): a body that trickles in holds its connection's slot no
    // longer than that.
    std::chrono::milliseconds body_grace{5'000};
    std::uint64_t body_min_rate = 1024;
    // A client on this computer that closed its sending half while its reply
    // is awaited is looked at this often, to learn whether it is still there.
    std::chrono::milliseconds half_closed_look{500};
    // A connection refused at the cap is answered 503, and closed once its
    // request has come (or after this long), so that the close doesn't
    // reset the answer away.
    std::chrono::milliseconds refusal_linger{1'000};
    std::chrono::milliseconds lan_retry{30'000};
    std::chrono::milliseconds bind_retry{5'000};
    std::chrono::milliseconds accept_pause{100};
    // Threads that serve the connections, each its own event loop; 0: as
    // many as the runtime has workers.
    std::size_t connection_threads = 0;
};

// How many connections each gateway listener takes at most.
struct ConnectionCaps {
    std::size_t loopback = 512;  // the serving proxy's, from this computer
    std::size_t other = 64;      // the serving proxy's, from other devices
    std::size_t claude = 512;    // the Claude gateway's
    friend bool operator==(const ConnectionCaps&, const ConnectionCaps&) = default;
};

// Open files kept aside from the gateway's connections for the rest of the
// agent: the engines and their pipes, the control pipe and its clients, the
// logs, downloads and the agent's own requests.
inline constexpr std::uint64_t kReservedFiles = 128;

// The caps that `file_limit` open files leave room for: each connection takes
// two (its socket and its upstream's) once kReservedFiles are put aside; caps
// that don't all fit shrink alike, to one each at least.
ConnectionCaps caps_within_file_limit(std::uint64_t file_limit, ConnectionCaps wanted = {});

// The first bind's failure, as the run ends with it.
CoreError port_in_use_error(std::uint16_t port);
CoreError cannot_bind_error(std::uint16_t port, const std::string& system_text);

// Serves until `stop` is cancelled (success), or ends with the first bind's
// failure. `lan_bound` follows each bind: true while bound on an address
// other than loopback; false again once the run ends.
boost::asio::awaitable<Result<void>> run_gateway_server(boost::asio::any_io_executor io, std::uint16_t port, runtime::Watch<bool> peer_serving,
                                                        runtime::Watch<bool> lan_bound,
                                                        std::shared_ptr<const GatewayContext> context,
                                                        runtime::CancellationToken stop, ServerSettings settings);

}  // namespace strell_core::serve
