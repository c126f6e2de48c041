#pragma once
// Undoing every coding-tool connection of a data root at once: what
// `disconnect --all` and the uninstall run. Its lines go to the console; a
// connection it couldn't undo keeps its journal record.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "app/console/console.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::connect {

// `for_uninstall`: the program itself is going, so its own files in the apps'
// folders go too. Fails when some connection couldn't be undone.
boost::asio::awaitable<strell_core::Result<void>> disconnect_all(std::filesystem::path root, bool for_uninstall,
                                                                 console::Console console,
                                                                 strell_core::runtime::BlockingPool& blocking);

// Before an uninstall touches anything: settles changes cut short (saying
// which files it put back) and says, on the error stream, which of the
// connect folder's files that it can't read or settle stand in the way, and
// why; gives the number of apps they concern. Fails only when the connect
// lock can't be had.
boost::asio::awaitable<strell_core::Result<std::size_t>> connections_in_the_way(
    std::filesystem::path root, console::Console console, strell_core::runtime::BlockingPool& blocking);

}  // namespace tarnwick::connect
