#pragma once
// `sessions.json`: the coding apps connected for the app's current session
// only, each with the processes that ran when it was connected, so that the
// agent can tell when that session ended and disconnect the app. At most one
// entry per app. A JSON array, pretty, no final line feed; gone while empty.
// A file that can't be read reads as empty and stays until the next write.
//
// Within the process every read, lookup and read-change-write holds
// app_sessions_lock() from the read to the end of the write; between
// processes the users hold connect.lock, taken before it.

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kSessionsFile = "sessions.json";

// The process's one lock of sessions.json, whatever the folder.
std::mutex& app_sessions_lock();

// The list in file order; empty for a missing, unreadable or unparsable
// file. The caller holds app_sessions_lock().
std::vector<state::AppSession> load_app_sessions(const std::filesystem::path& connect_dir);

// Writes the list, or removes the file for an empty one; I/O errors. The
// caller holds app_sessions_lock().
Result<void> write_app_sessions(const std::filesystem::path& connect_dir, std::span<const state::AppSession> list);

// Removes the app's entries (exact id); writes nothing when it had none.
Result<void> forget_app_sessions(const std::filesystem::path& connect_dir, std::string_view app);

// The apps connected for the session, in file order; none for a missing or
// unreadable file. Takes app_sessions_lock() itself.
std::vector<std::string> apps_in_session(const std::filesystem::path& connect_dir);

}  // namespace strell_core::connect
