#pragma once
// The supervisor of the headless agent. `tarnwick run` started without the
// supervised mark doesn't run the agent itself: it starts the agent as a
// child (the same program with "run" and TARNWICK_SUPERVISED=1), waits for
// it, and after each exit decides whether to start it again, to hand over to
// a newly installed version, or to stop; a crash loop stops it until the next
// logon. Plain blocking code for the program's main thread: no runtime, no
// windows.
//
// The child stays in the supervisor's process group, so a terminal's Ctrl+C
// (or a signal a session sends to the group) reaches both; the supervisor
// itself ignores Ctrl+C and Ctrl+\ and sees the agent's exit. A terminate or
// hang-up signal ends the supervision: the supervisor passes it on to the
// agent (a service manager or `kill` may have sent it to the supervisor
// alone; an agent that got it too takes it once), waits for the agent's
// orderly exit, and stops. Processes the agent leaves behind are handed to
// the supervisor, which ends them before a restart or a hand-over.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace strell_core::platform {

// The environment variable that marks the supervised child (any value).
inline constexpr std::string_view kSupervisedEnv = "TARNWICK_SUPERVISED";
// The exit code of an agent that ended normally.
inline constexpr int kExitNormal = 0;
// The exit code of an agent that has installed a new version of the program.
inline constexpr int kExitNewVersion = 75;

struct SuperviseSettings {
    // The first wait before a restart, and the wait after a long run.
    std::chrono::nanoseconds first_delay = std::chrono::seconds(5);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
    // A run of at least this many whole seconds starts the waits afresh.
    std::uint64_t long_run_seconds = 120;
    // Unexpected exits are counted within this window ...
    std::chrono::nanoseconds crash_window = std::chrono::seconds(600);
    // ... and one more than this many within it is a crash loop.
    std::size_t allowed_exits = 5;
    // How long processes left behind by the agent get to be collected after
    // they were ended.
    std::chrono::milliseconds leftover_patience{2000};
    // After a terminate or hang-up signal, how long the agent gets for its
    // orderly shutdown before it is ended.
    std::chrono::milliseconds stop_patience{30'000};
};

// Owned by one supervisor run.
struct RestartState {
    // One instant per unexpected exit within the window, oldest first.
    std::deque<std::chrono::steady_clock::time_point> recent_exits;
    std::chrono::nanoseconds next_delay;

    explicit RestartState(const SuperviseSettings& s = {}) : next_delay(s.first_delay) {}
};

struct VerdictStop {
    friend bool operator==(VerdictStop, VerdictStop) = default;
};
struct VerdictStartNewVersion {
    friend bool operator==(VerdictStartNewVersion, VerdictStartNewVersion) = default;
};
struct VerdictRestartAfter {
    std::chrono::nanoseconds delay;
    friend bool operator==(VerdictRestartAfter, VerdictRestartAfter) = default;
};
struct VerdictCrashLoop {
    friend bool operator==(VerdictCrashLoop, VerdictCrashLoop) = default;
};
using RestartVerdict = std::variant<VerdictStop, VerdictStartNewVersion, VerdictRestartAfter, VerdictCrashLoop>;

// The decision after one exit. `exit_code` is nothing when the agent didn't
// exit with a code (a signal ended it), which counts as unexpected. Updates
// `state`; reads no clock of its own.
RestartVerdict supervisor_restart_policy(RestartState& state, std::optional<int> exit_code,
                                         std::uint64_t run_seconds, std::chrono::steady_clock::time_point now,
                                         const SuperviseSettings& settings = {});

// What the supervisor starts: the agent (given the supervised mark) and,
// after an update, the newly installed program (without it).
struct AgentLaunch {
    std::filesystem::path child_program;
    std::vector<std::string> child_args{"run"};
    std::filesystem::path new_version_program;
    std::vector<std::string> new_version_args{"run"};
};

// The supervisor loop. Success when the agent ended normally, a new version
// took over or a terminate or hang-up signal stopped the supervision; the
// error "agent crash loop" after a crash loop, or an io error when the agent
// can't be started or waited for. Logs under strell_core::platform::supervise.
Result<void> supervise_agent(const AgentLaunch& launch, const SuperviseSettings& settings = {});

// True when TARNWICK_SUPERVISED is present in the environment, even empty.
bool is_supervised_child();

// The agent role's entry: the supervised child runs `run_agent` and returns
// its result; any other process supervises a child of its own program, with
// `new_version_program` (the data root's installed program) as the new version.
// Both are started with `role_args`, so each keeps the role that started the
// supervisor: `run` for the headless agent, nothing for the desktop role.
Result<void> supervise_or_run(const std::filesystem::path& new_version_program,
                              const std::function<Result<void>()>& run_agent,
                              const SuperviseSettings& settings = {},
                              std::vector<std::string> role_args = {"run"});

}  // namespace strell_core::platform
