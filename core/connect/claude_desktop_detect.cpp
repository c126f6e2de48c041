/*
 * Finds Claude Desktop's program file and its running processes, and keeps those apart from Claude
 * Code's, which carry the same name. The program search builds a list of candidate paths and takes
 * the first that exists. The process search first works out where Claude Code's program is, then
 * sifts the processes by first argument and again by program file. Where a process can't be told
 * apart it is counted as Claude Desktop, so doubt leads to waiting. Each call looks afresh.
 */
#include "core/connect/claude_desktop_detect.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "core/connect/tool_executable.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_lookup.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFixedInstallFolders[] = {"Programs/Claude", "Programs/Claude Desktop", "Claude",
                                                     "Claude Nest",     "Claude Desktop",          "AnthropicClaude"};
constexpr std::string_view kVersionedRoots[] = {"AnthropicClaude", "Programs/Claude", "Programs/Claude Desktop"};
constexpr std::string_view kLocalBinClaude = "/.local/bin/claude";

std::string desktop_exe_name() { return fmt::format("Claude{}", platform::kExeSuffix); }

// A root that is missing or can't be opened gives an empty list, and an error part way ends the
// walk with the names gathered so far; nothing is thrown.
std::vector<std::string> version_folders(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with("app-")) names.push_back(std::move(name));
    }
    // A directory is listed in no fixed order, so the sort is what makes the search order
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Claude Code's own program, as found and with links resolved: its
// processes are named "claude" too.
struct ClaudeCodeFile {
    std::optional<std::string> found;
    std::optional<std::string> resolved;

    // The path ending is tested first and works even when no Claude Code program was found. An
    // empty optional matches nothing.
    bool is(std::string_view path) const {
        return path.ends_with(kLocalBinClaude) || (found && path == *found) || (resolved && path == *resolved);
    }
};

ClaudeCodeFile claude_code_file() {
    ClaudeCodeFile file;
    if (auto exe = find_tool_executable(kClaudeCodeExecutable)) {
        file.found = exe->string();
        std::error_code ec;
        // When the links can't be resolved, the path as found is still compared.
        if (auto real = fs::canonical(*exe, ec); !ec) file.resolved = real.string();
    }
    return file;
}

}  // namespace

std::vector<fs::path> claude_exe_candidates(const fs::path& local_data) {
    const std::string exe = desktop_exe_name();
    std::vector<fs::path> out;
    for (auto folder : kFixedInstallFolders) out.push_back(local_data / folder / exe);
    for (auto root : kVersionedRoots) {
        const auto names = version_folders(local_data / root);
        // Walked backwards, so app-1.3.0 is tried before app-1.2.0.
        for (auto it = names.rbegin(); it != names.rend(); ++it) out.push_back(local_data / root / *it / exe);
    }
    return out;
}

std::optional<fs::path> find_claude_desktop_exe() {
    const auto local = platform::local_data_dir();
    if (!local) return std::nullopt;
    for (const fs::path& candidate : claude_exe_candidates(*local)) {
        std::error_code ec;
        if (fs::exists(fs::status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

bool claude_desktop_installed() { return find_claude_desktop_exe().has_value(); }

std::optional<std::string> claude_policy_key() { return std::nullopt; }

Result<ClaudeDesktopPaths> claude_desktop_target() {
    if (auto key = claude_policy_key())
        return unexpected(CoreError::other(fmt::format(
            "Claude is managed by your organisation ({}), whose settings take precedence; ask its admin", *key)));
    auto paths = locate_claude_desktop();
    if (!paths) return unexpected(CoreError::other("no home folder"));
    return std::move(*paths);
}

std::optional<std::vector<std::uint32_t>> claude_desktop_processes() {
    const ClaudeCodeFile code = claude_code_file();
    auto found = platform::find_account_processes("claude", [&](const std::vector<std::string>& args) {
        // A process without arguments is let through, as there is nothing yet to rule it out by;
        // its program file decides below.
        return args.empty() || !code.is(args.front());
    });
    if (!found) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const platform::Proc& p : *found) {
        const auto exe = platform::process_executable(p.pid);
        if (!exe) {
            out.push_back(p.pid);  // can't tell, so it may be Claude Desktop
            continue;
        }
        // Needed besides the first-argument test: a session started as plain "claude" passes that
        // one, since the bare word is no path, and is recognised only by the file it runs.
        if (code.is(*exe)) continue;
        // A program may name itself: Claude Code run by Node takes the name
        // "claude" from its title while its program file is node. Claude
        // Desktop runs a program file of that name.
        if (!platform::process_name_matches(fs::path(*exe).filename().string(), "claude")) continue;
        out.push_back(p.pid);
    }
    return out;
}

bool claude_desktop_may_be_running() {
    // No list at all counts as running, while an empty list counts as not running, so the two must
    // not be merged.
    const auto found = claude_desktop_processes();
    return !found || !found->empty();
}

}  // namespace strell_core::connect
