#pragma once
// Ending a child process together with every process it started.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "core/platform/process.hpp"

namespace strell_core::platform {

// Sends SIGKILL to the process and to every process below it, and, when it
// leads its own group, to everything left in that group (which reaches
// processes whose parent has already gone). The tree is frozen first, so a
// process that forks while it is being walked can't slip out. Does not wait.
// `pid` must be a child of this process not yet waited for, or otherwise be
// known to be alive, so that the id can't name a newer process.
void end_process_tree(std::uint32_t pid, bool leads_group);

// Takes the child out of the slot, ends its tree and waits for it to exit,
// without blocking a thread. An empty slot is left alone; a child that has
// already exited is only waited for. Errors are dropped; the slot is empty
// afterwards whatever happens. Must be awaited on an io_context's executor.
boost::asio::awaitable<void> kill_process_tree(ChildSlot& slot);

// The same from a destructor: ends the tree of a child still running and
// blocks until it has exited. The slot is empty afterwards.
void end_held_child(ChildSlot& slot);

// Processes that lose their parent below this one are handed to this one
// (rather than to the system's first process), so that they can still be
// found and ended. False when the system refuses.
bool adopt_orphaned_descendants(bool on);

// Ends every process below this one and waits for those that are its
// children, giving up after `patience` (processes stuck in the kernel can't
// be hurried). Blocks the calling thread.
void end_own_descendants(std::chrono::milliseconds patience);

}  // namespace strell_core::platform
