/*
 * Helpers for the work around a configuration file: reading its text, choosing the JSON syntax for
 * a tool, applying a list of edits in memory, listing files by extension and removing emptied
 * folders. edit_app_config_value hands back the edited document and leaves the rendering and
 * writing to its caller.
 */
#include "core/connect/config_helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/connect/tool_info.hpp"
#include "core/files/fsutil.hpp"
#include "core/platform/known_folders.hpp"
#include "core/base/text.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

// Climbs from the file's own folder towards the root, deepest first, since a folder can go only
// once those inside it are gone. Without created_dir nothing is removed.
void remove_created_dirs(const fs::path& file, const std::optional<fs::path>& created_dir) {
    if (!created_dir) return;
    for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (!fsutil::path_below(dir, *created_dir)) return;
        // rmdir, unlike a general remove, never takes a file, and fails on a
        // folder that isn't empty.
        struct stat st {};
        // A folder that is already missing is passed over and the climb goes on; one that can't be
        // removed ends it, as its parents can't be empty either.
        if (::lstat(dir.c_str(), &st) == 0 && ::rmdir(dir.c_str()) != 0) return;
        // The root is its own parent, so without this check the loop could stay there for good.
        if (dir == dir.parent_path()) return;
    }
}

// The extension is given without its dot. A folder that can't be opened gives an empty list, and
// an error on the way ends the list early without a report.
std::vector<fs::path> list_files_with_extension(const fs::path& dir, std::string_view extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        if (std::string_view(name).substr(dot + 1) == extension) out.push_back(it->path());
    }
    return out;
}

// An empty optional means that the file doesn't exist, which is no failure.
Result<std::optional<std::string>> read_config_text(const fs::path& path) {
    auto found = fsutil::read_file_if_present(path);
    if (!found) return unexpected(fsutil::read_failure(platform::display_path(path), found.error()));
    if (*found && !text::is_valid_utf8(**found))
        return unexpected(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                        platform::display_path(path) + " isn't UTF-8 text"));
    return std::move(*found);
}

std::string failure_reason(const CoreError& error) {
    if (error.kind() == CoreError::Kind::Io && error.io_code()) return error.io_code().message();
    return error.to_string();
}

// A tool that find_tool_info doesn't know is read as strict JSON.
JsonSyntax json_syntax_of(std::string_view tool) {
    const ToolInfo* info = find_tool_info(tool);
    return info && info->reads_json_comments ? JsonSyntax::WithComments : JsonSyntax::Strict;
}

Result<ConfigDoc> edit_app_config_value(std::optional<std::string_view> text, const fs::path& path,
                                        std::optional<std::string_view> schema, std::span<const ConfigEdit> edits,
                                        JsonSyntax json) {
    auto doc = load_config_doc(text, path, schema, ReadFor::Connect, json);
    if (!doc) return doc;
    // Each edit sees the ones before it; the first failure drops the whole document, so a
    // half-edited one never gets out.
    for (const ConfigEdit& e : edits)
        if (auto r = set_config_key_path(*doc, e.keys, e.value); !r) return unexpected(std::move(r).error());
    return doc;
}

}  // namespace strell_core::connect
