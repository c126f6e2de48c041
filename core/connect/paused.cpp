/*
 * Each change of the paused list is a load of the whole file, an edit in memory and a save of the
 * whole file, so the caller's lock hold has to span all three steps. The two queries load the same
 * way but ask for no lock hold, so their answer can be out of date as soon as another process
 * saves.
 */
#include "core/connect/paused.hpp"

#include <algorithm>

#include "core/connect/list_file.hpp"
#include "core/base/text.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

bool paused_paths_are_text(const Paused& p) {
    if (p.project && !text::is_valid_utf8(*p.project)) return false;
    for (const state::PausedFile& f : p.files)
        if (!text::is_valid_utf8(f.path)) return false;
    return true;
}

}  // namespace

std::vector<Paused> load_paused(const fs::path& connect_dir) {
    static constexpr ListAside kAside{kPausedDamagedFile,
                                      "the list of apps to tick again when a model serves can't be read; it's kept"};
    return load_list_file<Paused>(connect_dir / kPausedFile, &kAside);
}

Result<void> save_paused(const ConnectRecordsLock& /*held*/, const fs::path& connect_dir,
                         std::span<const Paused> list) {
    // The whole list is checked before the file is touched, so one bad path fails the save and
    // leaves the stored list as it was.
    for (const Paused& p : list)
        if (!paused_paths_are_text(p)) return unexpected(CoreError::json(std::string(kListPathNotText)));
    return save_list_file(connect_dir / kPausedFile, list);
}

Result<bool> forget_paused_app(const ConnectRecordsLock& held, const fs::path& connect_dir, std::string_view tool,
                               const std::optional<fs::path>& project) {
    std::vector<Paused> list = load_paused(connect_dir);
    // Compared as paths, "/a//b" matches "/a/b", but nothing is looked up on disk, so a symbolic
    // link doesn't match its target.
    const auto gone = std::erase_if(list, [&](const Paused& p) {
        if (p.tool != tool) return false;
        return project ? p.project && fs::path(*p.project) == *project : !p.project;
    });
    if (gone == 0) return false;
    if (auto saved = save_paused(held, connect_dir, list); !saved) return unexpected(std::move(saved).error());
    return true;
}

bool any_paused_apps(const fs::path& connect_dir) { return !load_paused(connect_dir).empty(); }

bool is_tool_paused(const fs::path& connect_dir, std::string_view tool) {
    const std::vector<Paused> list = load_paused(connect_dir);
    return std::any_of(list.begin(), list.end(), [&](const Paused& p) { return p.tool == tool && !p.project; });
}

}  // namespace strell_core::connect
