#pragma once
// Whether a Claude Code session is open. An open session keeps the settings
// it started with, so some changes of settings.json wait until the sessions
// of its folder have ended; Claude Code lists them itself with
// `claude agents --json`, run here under a time limit.
//
// The check starts a program that may take seconds, so a pass that checks
// several things (the waiting changes, the refresh of connected tools, the
// serving sync) opens a per-thread memo with with_claude_session_cache, in
// which each folder is checked at most once; and whether the check works at
// all is remembered process-wide for a while.
//
// Every call blocks its thread while the child runs: blocking pool only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/listing.hpp"
#include "core/json/record.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

// One open session as `claude agents --json` lists it.
struct Session {
    std::optional<std::string> session_id;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> name;
    std::optional<std::string> cwd;
    std::optional<std::string> kind;
    friend bool operator==(const Session&, const Session&) = default;
};

// How the session is named to a user: its name, else its id, else "a
// session (process {pid})", else "a session"; " in {folder}" added when it
// has a working folder (shown with "~").
std::string describe_claude_session(const Session& session);

// The shell command that picks the session up again in its folder:
// "claude --resume {id}", after "cd {folder}; " when it has one (single-quoted,
// a leading "~/" outside the quotes, the home folder itself as "~"). None
// without an id, for an id of anything but ASCII letters, digits, "-", "_"
// and ".", and for a folder that holds a straight or typographic single quote.
std::optional<std::string> claude_resume_command(const Session& session);

// `claude agents --json`'s answer: a JSON array of sessions (an object or
// the array of its five values each), after white space; none for anything
// else.
std::optional<std::vector<Session>> read_claude_sessions(std::string_view answer);

struct ClaudeSessionSettings {
    // How long `claude agents --json` may run.
    std::chrono::nanoseconds check_limit = std::chrono::seconds(15);
    // How long claude_session_check_failed trusts the last run.
    std::chrono::nanoseconds reuse = std::chrono::seconds(30);
};
// Process-wide; tests shorten them.
ClaudeSessionSettings claude_session_settings();
void set_claude_session_settings(ClaudeSessionSettings settings);

// The open sessions for the configuration folder (none: Claude Code's
// default as this process's environment gives it), or none when the check
// failed: Claude Code not found, the run failed, ran out of time or ended
// with another code than 0, or its answer isn't a JSON array of sessions.
// The child gets CLAUDE_CONFIG_DIR set to the folder, or removed when the
// folder is the default one below the home folder. Inside a pass the memo
// answers a folder checked already, without a run.
std::optional<std::vector<Session>> claude_code_sessions(const std::optional<std::filesystem::path>& folder);

// True when Claude Code is installed and the last check (run afresh once
// the last is older than the reuse interval) failed.
bool claude_session_check_failed();

// Rises each time a run of the check changes between failed and answered
// (no run yet counts as answered).
std::uint64_t session_check_generation();

// Forgets the last run, as at process start (the generation stays).
void forget_claude_session_check();

// A pass's memo: opens the calling thread's memo unless one is open, and
// drops it at the end when it opened it.
class ClaudeSessionCachePass {
public:
    ClaudeSessionCachePass();
    ~ClaudeSessionCachePass();
    ClaudeSessionCachePass(const ClaudeSessionCachePass&) = delete;
    ClaudeSessionCachePass& operator=(const ClaudeSessionCachePass&) = delete;

private:
    bool opened_;
};

template <class F>
decltype(auto) with_claude_session_cache(F&& f) {
    ClaudeSessionCachePass pass;
    return std::forward<F>(f)();
}

// The folders whose sessions matter: that of each Claude Code record's
// settings file, in listing order, then each waiting change of Claude
// Code that names a folder. Repeats stay; the caller sorts and dedups.
std::vector<std::filesystem::path> claude_code_config_dirs(std::span<const ListedRecord> listing,
                                                           std::span<const state::Pending> waiting);

}  // namespace strell_core::connect

template <>
struct strell_core::json::Record<strell_core::connect::Session> {
    using T = strell_core::connect::Session;
    static constexpr std::string_view name = "Session";
    static constexpr auto members =
        std::make_tuple(opt("sessionId", &T::session_id), opt("pid", &T::pid), opt("name", &T::name),
                        opt("cwd", &T::cwd), opt("kind", &T::kind));
};
