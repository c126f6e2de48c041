#pragma once
// What this device offers its organisation's other devices while it serves
// them: the base address it advertises (its LAN address and the gateway
// port), and the serving aliases of its language models set to serve, only
// while all of them can stay loaded at once, so that a peer's request never
// makes llama-swap unload the model this device's own user works with.
//
//   std::set<std::string> offer = co_await update_peer_offer(pool, desired, root);

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engines/llm/sizing.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kServingTarget = "strell_core::daemon::serving";

// Where the LAN address comes from; facts::advertised_address by default.
using LanAddressSource = std::function<std::optional<std::string>()>;

// "http://{address}:{port}", an IPv6 address in brackets; none while peer
// serving is off. With peer serving on and no address found, warns once per
// `warned` flag (the process's own by default), then stays silent. Blocking:
// finding the address may probe the network configuration.
std::optional<std::string> lan_address_to_advertise(bool peer_serving, std::uint16_t port,
                                                    const LanAddressSource& address = {},
                                                    std::atomic<bool>* warned = nullptr);

// The text is an IPv6 address as a whole (no brackets, port or zone suffix).
bool reads_as_ipv6(std::string_view text);

// The served language models, and how many of them may stay loaded at once
// (0 to 3).
struct ResidentCheck {
    std::size_t served = 0;
    std::size_t capacity = 0;
    friend bool operator==(const ResidentCheck&, const ResidentCheck&) = default;
};

// How many models the computer's memory allows by count: 1 below 16 GiB, 2
// below 32 GiB, 3 from there.
std::size_t resident_count_limit(std::uint64_t physical_bytes);

// Blocking (model files are read): sizes the served language models of
// `served` against `memory` and says how many of them fit resident.
ResidentCheck resident_check(const std::vector<state::PipelineEntry>& served, const std::filesystem::path& root,
                             const engines::llm::MemoryFigures& memory);

// Logs, once in the life of the process, that the served models don't all
// fit resident and none are offered.
void models_offered_to_peers(std::size_t served, std::size_t capacity);

// Where the resident check reads the memory from; tests set their own.
using MemorySource = std::function<engines::llm::MemoryFigures()>;

// The aliases offered to peers; the resident check runs on `pool`. A check
// that fails counts as no capacity.
boost::asio::awaitable<std::set<std::string>> update_peer_offer(runtime::BlockingPool& pool,
                                                                state::DesiredState desired,
                                                                std::filesystem::path root, MemorySource memory = {});

}  // namespace strell_core::daemon
