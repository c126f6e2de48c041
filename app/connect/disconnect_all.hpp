#pragma once
// Undoing every coding-tool connection of a data root at once: what
// `disconnect --all` and the uninstall run. Its lines go to the console; a
// connection it couldn't undo keeps its journal record.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/connect/kept_files.hpp"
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
// which files it put back) and gives the connect folder's files that it
// can't read or settle, an app and a kind at a time (a damaged list of apps
// to tick again, which stands in nobody's way, is only noted on the error
// stream). Fails only when the connect lock can't be had.
boost::asio::awaitable<strell_core::Result<std::vector<KeptForApp>>> connections_in_the_way(
    std::filesystem::path root, console::Console console, strell_core::runtime::BlockingPool& blocking);

// What stands in the way and the way out of it, for a person to follow: for
// a record or a change cut short that can't be read, the app's file to
// check and the files to delete once it is checked; for a change that
// couldn't be finished or undone, why, and that dealing with that is enough.
std::string way_out_of(const std::vector<KeptForApp>& in_the_way);

}  // namespace tarnwick::connect
