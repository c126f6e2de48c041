#pragma once
// Where a coding tool's program is on this computer. Every tool is looked for
// the same way, each with its own file names and the folders below the home
// folder its installers use.
//
// Blocking file work only.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace strell_core::connect {

// The first `<folder>/<name>` that exists and isn't a folder (links
// followed), trying in order each `PATH` entry (split at ":"; empty entries,
// which would mean the working folder, are skipped), each of
// `profile_folders` below the home folder (left out without one),
// "/opt/homebrew/bin" and "/usr/local/bin", and within a folder each of
// `file_names` in order. None when nothing qualifies; never fails.
std::optional<std::filesystem::path> find_tool_executable(std::span<const std::string_view> file_names,
                                                          std::span<const std::string_view> profile_folders);

// Each tool's names and installer folders, for the search above.
struct ToolExecutableCandidates {
    std::span<const std::string_view> file_names;
    std::span<const std::string_view> profile_folders;
};

inline constexpr std::string_view kOpenCodeNames[] = {"opencode"};
inline constexpr std::string_view kOpenCodeFolders[] = {".opencode/bin", ".bun/bin", ".local/bin", "bin"};
inline constexpr ToolExecutableCandidates kOpenCodeExecutable{kOpenCodeNames, kOpenCodeFolders};

inline constexpr std::string_view kClaudeCodeNames[] = {"claude"};
inline constexpr std::string_view kClaudeCodeFolders[] = {".local/bin", ".claude/local"};
inline constexpr ToolExecutableCandidates kClaudeCodeExecutable{kClaudeCodeNames, kClaudeCodeFolders};

inline constexpr std::string_view kCodexNames[] = {"codex"};
inline constexpr std::string_view kCodexFolders[] = {".local/bin", ".npm-global/bin"};
inline constexpr ToolExecutableCandidates kCodexExecutable{kCodexNames, kCodexFolders};

inline std::optional<std::filesystem::path> find_tool_executable(const ToolExecutableCandidates& tool) {
    return find_tool_executable(tool.file_names, tool.profile_folders);
}

}  // namespace strell_core::connect
