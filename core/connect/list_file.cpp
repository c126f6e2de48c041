/*
 * Does the file work beneath the load and save templates of list_file.hpp, which parse and
 * serialise the records and hand only text and paths down here.
 */
#include "core/connect/list_file.hpp"

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

void set_list_aside(const fs::path& file, const ListAside& aside, const std::string& error) {
    std::error_code ec;
    // The new name is in the list's own folder, so the rename needn't cross file systems.
    fs::rename(file, file.parent_path() / aside.name, ec);
    if (!ec) LOG_WARN("strell_core::connect", aside.warning, {"error", error});
}

std::optional<std::string> read_list_text(const fs::path& file) {
    auto text = fsutil::read_whole_file(file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Result<void> write_list_text(const fs::path& file, std::string_view text) {
    if (auto ec = fsutil::write_file_creating_dirs(file, text))
        return unexpected(fsutil::write_failure(platform::display_path(file), ec));
    return {};
}

Result<void> remove_list_file(const fs::path& file) {
    std::error_code ec;
    // For a file already gone, remove returns false with ec clear, which !ec accepts; is_not_found
    // accepts a missing path reported as an error.
    if (fs::remove(file, ec) || !ec || fsutil::is_not_found(ec)) return {};
    return unexpected(CoreError::io(ec, "couldn't remove " + platform::display_path(file)));
}

}  // namespace strell_core::connect
