#pragma once
// What this device offers its organisation's other devices: the serving
// aliases of its language models set to serve, and only while all of them
// can stay loaded at once, so that a peer's request never makes llama-swap
// unload the model this device's own user works with.
//
//   std::set<std::string> offer = co_await update_peer_offer(pool, desired, root);

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/engines/llm/sizing.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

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
