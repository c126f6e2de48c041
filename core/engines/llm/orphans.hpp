#pragma once
// Ending engine processes that an earlier llama-swap or an earlier run of the
// agent left running: every process started from the engine's own
// llama-swap or llama-server program, wherever it came from, so that a new
// llama-swap finds its ports and memory free. The engine calls it at its
// first run before it chooses ports (a killed agent leaves its engines
// running), after it ended llama-swap and before it starts a new one, and
// when it stops.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::engines::llm {

struct OrphanSettings {
    // How long processes get to go, before ending (after the caller ended
    // their llama-swap) and after it.
    std::chrono::milliseconds wait{2000};
    std::chrono::milliseconds poll{50};
};

struct OrphanCount {
    std::size_t ended = 0;  // termination requests that succeeded
    std::size_t left = 0;   // of them, still running when the wait ended
};

// The engine's program files, llama-swap first.
std::vector<std::filesystem::path> engine_program_files(const std::filesystem::path& data_root);

// Processes whose program is `program`: its path as given, or with its folder
// resolved. A replaced program that still runs counts too; one this process
// started itself doesn't.
std::size_t count_matching_processes(const std::filesystem::path& program);
std::size_t kill_matching_processes(const std::filesystem::path& program);
std::size_t wait_matching_gone(const std::filesystem::path& program, std::chrono::milliseconds wait,
                               std::chrono::milliseconds poll);

// Ends every process running `program` and waits for them to end; blocks.
OrphanCount end_processes_of(const std::filesystem::path& program, const OrphanSettings& settings);

// The search itself; blocks.
OrphanCount search_orphaned_engines(const std::filesystem::path& data_root, bool wait_first,
                                    const OrphanSettings& settings);

// Runs the search on the pool and logs what it ended. Never fails.
boost::asio::awaitable<void> end_orphaned_engines(std::filesystem::path data_root, bool wait_first,
                                                  runtime::BlockingPool& pool, OrphanSettings settings = {});

}  // namespace strell_core::engines::llm
