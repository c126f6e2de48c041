#pragma once
// What the Claude integration asks about Claude Desktop before it touches
// its files: whether it is installed, whether the organisation manages it
// (no policy keys exist on this platform, so never), where its files are,
// and whether it runs now, so that a change waits until it has quit.
//
// Blocking: the file lookups and the process table. No state of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/claude_desktop.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// The program file's candidates, in order: "Claude" in each fixed install
// folder of the local data folder (Programs/Claude, Programs/Claude Desktop,
// Claude, Claude Nest, Claude Desktop, AnthropicClaude), then in the "app-*"
// version folders of AnthropicClaude, Programs/Claude and Programs/Claude
// Desktop, each root's folders taken from the last to the first in byte
// order of their names.
std::vector<std::filesystem::path> claude_exe_candidates(const std::filesystem::path& local_data);

// The first candidate that exists; none without a local data folder.
std::optional<std::filesystem::path> find_claude_desktop_exe();
bool claude_desktop_installed();

// The policy key that manages Claude; none here.
std::optional<std::string> claude_policy_key();

// The files to connect, refused with "Claude is managed by your
// organisation ({key}), whose settings take precedence; ask its admin" under
// a policy key, or "no home folder" when they can't be located.
Result<ClaudeDesktopPaths> claude_desktop_target();

// True while a process of this account named "claude" (any case) runs that
// isn't Claude Code: neither its first argument nor its program file is
// Claude Code's executable as found (as written or with links resolved) or
// a path ending in "/.local/bin/claude". Also true when this account's
// processes can't be listed: a change then waits rather than risk being
// overwritten by a running app.
bool claude_desktop_may_be_running();
// The processes that test counts as Claude Desktop; none when this
// account's processes can't be listed.
std::optional<std::vector<std::uint32_t>> claude_desktop_processes();

}  // namespace strell_core::connect
