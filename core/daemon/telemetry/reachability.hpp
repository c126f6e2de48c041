#pragma once
// Cloud destinations that the gateway's breaker opened because the device
// looked offline are let through again as soon as their providers answer: a
// watch, started from the telemetry step, lists the breaker's keys, probes
// each provider's address once with a TCP connection, and removes the
// offline entries of every provider that answered. Entries opened for other
// reasons, and keys that name no cloud provider, are left to the breaker.
// At most one watch runs at a time; it holds no lock across a probe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/proxy.hpp"
#include "core/serve/breaker.hpp"

namespace strell_core::daemon {

inline constexpr std::chrono::milliseconds kReachabilityProbeLimit{2'000};

struct ProbeTarget {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// What a watch is started with: shared handles of the gateway's breaker and
// of the flag that is set while a watch runs.
struct ReachabilityWatch {
    std::shared_ptr<serve::Breaker> breaker;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::chrono::milliseconds probe_limit = kReachabilityProbeLimit;
};

// Where a probe for the key's provider goes: the provider's host and port, or
// the proxy's when the agent's HTTP client would reach the provider through
// one (a device that reaches the Internet only through a proxy would never
// see the provider itself answer). None for keys that name no known cloud
// provider, and for a proxy setting the client couldn't use either.
std::optional<ProbeTarget> probe_target(std::string_view key, const http::ProxyConfig& proxies);

// Starts watch_reachability on `ex` unless the breaker holds no entries or a
// watch already runs; true when it started one. Returns at once.
bool start_reachability_watch(const boost::asio::any_io_executor& ex, const ReachabilityWatch& watch);

// One watch: the targets probed at the same time, then the offline entries of
// the reachable ones removed, each removal logged. Clears the running flag
// when it ends, however it ends.
boost::asio::awaitable<void> watch_reachability(ReachabilityWatch watch);

// Reachable: a connection opened, or was refused, within the limit. A refusal
// is an answer: something at that address is reachable over the network.
boost::asio::awaitable<bool> probe_reachable(std::string host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace strell_core::daemon
