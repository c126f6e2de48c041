/*
 * Reads and rewrites the session list as a whole file: the functions that forget an app or list
 * the apps take the lock and then call the loading and writing ones, which don't.
 */
#include "core/connect/app_sessions.hpp"

#include <algorithm>

#include "core/connect/list_file.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

std::mutex& app_sessions_lock() {
    static std::mutex lock;
    return lock;
}

std::vector<state::AppSession> load_app_sessions(const fs::path& connect_dir) {
    return load_list_file<state::AppSession>(connect_dir / kSessionsFile);
}

Result<void> write_app_sessions(const fs::path& connect_dir, std::span<const state::AppSession> list) {
    return save_list_file(connect_dir / kSessionsFile, list);
}

Result<void> forget_app_sessions(const fs::path& connect_dir, std::string_view app) {
    // std::mutex can't be locked twice by one thread, so a caller must not hold it already.
    std::lock_guard hold(app_sessions_lock());
    std::vector<state::AppSession> list = load_app_sessions(connect_dir);
    if (std::erase_if(list, [&](const state::AppSession& s) { return s.app == app; }) == 0) return {};
    return write_app_sessions(connect_dir, list);
}

std::vector<std::string> apps_in_session(const fs::path& connect_dir) {
    std::vector<state::AppSession> list;
    {
        // Held only for the read; the ids are then moved out of a list that belongs to this call
        // alone.
        std::lock_guard hold(app_sessions_lock());
        list = load_app_sessions(connect_dir);
    }
    std::vector<std::string> apps;
    apps.reserve(list.size());
    for (state::AppSession& s : list) apps.push_back(std::move(s.app));
    return apps;
}

}  // namespace strell_core::connect
