/*
 * Builds one ordered list of folders from the environment, the home folder and two fixed places,
 * then probes it name by name, so the list's order decides which of several installed copies wins.
 */
#include "core/connect/tool_executable.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "core/platform/env.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace {

// Duplicates are kept; a folder listed twice only costs a second probe.
std::vector<std::filesystem::path> search_folders(std::span<const std::string_view> profile_folders) {
    std::vector<std::filesystem::path> folders;
    if (auto path = platform::env_var("PATH")) {
        std::string_view rest = *path;
        while (true) {
            const auto colon = rest.find(':');
            // Without a colon left, this takes the whole rest: "/a::/b" yields "/a", "" and "/b".
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) folders.emplace_back(entry);
            // Must come before the step below, where npos + 1 wraps to 0 and the loop would never
            // end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto home = platform::profile_dir())
        for (std::string_view folder : profile_folders) folders.push_back(*home / folder);
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    return folders;
}

}  // namespace

std::optional<std::filesystem::path> find_tool_executable(std::span<const std::string_view> file_names,
                                                          std::span<const std::string_view> profile_folders) {
    for (const auto& folder : search_folders(profile_folders)) {
        for (std::string_view name : file_names) {
            auto candidate = folder / name;
            std::error_code ec;
            const auto st = std::filesystem::status(candidate, ec);
            // A candidate whose status can't be read is passed over, and the search goes on.
            if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace strell_core::connect
