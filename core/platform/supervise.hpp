#pragma once
// The supervisor of the headless agent. `tarnwick run` started without the
// supervised mark doesn't run the agent itself: it starts the agent as a
// child (the installed program with "run" and TARNWICK_SUPERVISED=1), waits
// for it, looks at intervals that it still answers, and after each exit
// decides whether to start it again, to start the new version an update has
// put on trial, or to stop; a crash loop stops it until the next logon. A new
// version runs as the supervisor's own child while it is on trial, watched:
// one that fails, hangs or never gets going is ended and the installed
// program, the last confirmed one, runs again. Plain blocking code for the
// program's main thread: no runtime, no windows.
//
// The child stays in the supervisor's process group, so a terminal's Ctrl+C
// (or a signal a session sends to the group) reaches both; the supervisor
// itself ignores Ctrl+C and Ctrl+\ and sees the agent's exit. A terminate or
// hang-up signal ends the supervision: the supervisor passes it on to the
// agent (a service manager or `kill` may have sent it to the supervisor
// alone; an agent that got it too takes it once), waits for the agent's
// orderly exit, and stops. Processes the agent leaves behind are handed to
// the supervisor, which ends them before a restart.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/proc.hpp"

namespace strell_core::platform {

// The environment variable that marks the supervised child (any value).
inline constexpr std::string_view kSupervisedEnv = "TARNWICK_SUPERVISED";
// The exit code of an agent that ended normally.
inline constexpr int kExitNormal = 0;
// The exit code of an agent that has installed a new version of the program.
inline constexpr int kExitNewVersion = 75;
// The exit code of an agent that can't start for a reason that starting it
// again won't change (a folder someone else holds): the person has to act
// first, so the supervisor doesn't start it again.
inline constexpr int kExitWontStart = 78;
// The code of the CoreError of such a start.
inline constexpr std::string_view kStartBlocked = "start_blocked";

// The exit code of an agent that ends with `error`: kExitWontStart for a
// kStartBlocked error, else 1.
int exit_code_of(const CoreError& error);

// One look at an update on trial.
struct TrialLook {
    // The starts counted so far.
    std::uint32_t starts = 0;
    // Differs after every write of the record: a start that was counted and
    // given back again between two looks (a quick orderly stop) still shows.
    std::uint64_t written = 0;
    friend bool operator==(const TrialLook&, const TrialLook&) = default;
};

// Where the supervisor's next start goes, as the update record has it.
struct TrialStart {
    // The program on trial, to start in place of the agent's own; none: the
    // agent's own.
    std::optional<std::filesystem::path> program;
    // The start is an update's trial, and watched as one.
    bool on_trial = false;
};

// What the supervisor knows of an update on trial, from the update record:
// given by the program's entry, since the platform reads no state of its own.
struct TrialWatch {
    // Before each start: what to start. Finishes a rollback that is decided
    // or due first.
    std::function<TrialStart()> start;
    // The update on trial; none once none is (confirmed, or rolled back).
    std::function<std::optional<TrialLook>()> on_trial;
    // Puts the program on trial aside for a trial that can't go on.
    std::function<Result<void>()> roll_back;
    // Counts a start on trial that ended before its agent counted it.
    std::function<void()> count_start;
};

// Whether the agent still answers: looked at every `interval` once it has
// answered once. Without `answers` nothing is looked at.
struct LivenessCheck {
    // One look, with its own time limit: true when the agent answered.
    std::function<bool()> answers;
    std::chrono::milliseconds interval{10'000};
    // Looks in a row that may go unanswered; the next one ends the agent.
    int misses_allowed = 2;
    // An agent that hasn't answered once within this of its start is ended.
    std::chrono::milliseconds first_answer_limit{120'000};
};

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
    // A new version on trial whose agent hasn't counted a start within this
    // is taken to fail before its own boot guard can run.
    std::chrono::milliseconds new_version_start_limit{120'000};
    // How often the watch over a trial looks at it.
    std::chrono::milliseconds trial_poll{1'000};
    // Without one, no update is looked for and the agent's own program starts.
    TrialWatch trial;
    LivenessCheck liveness;
    // Looked at when the agent ended unexpectedly: true when the graphical
    // session it was shown in has ended (its display is gone), and with it
    // the reason to start the agent again. None: never.
    std::function<bool()> session_ended;
    // Where the supervisor notes its process ("{pid} {start time}") while it
    // runs, for `service stop`; none: nowhere.
    std::optional<std::filesystem::path> pid_file;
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
// The agent can't start until the person acts: not started again.
struct VerdictWontStart {
    friend bool operator==(VerdictWontStart, VerdictWontStart) = default;
};
using RestartVerdict =
    std::variant<VerdictStop, VerdictStartNewVersion, VerdictRestartAfter, VerdictCrashLoop, VerdictWontStart>;

// The decision after one exit. `exit_code` is nothing when the agent didn't
// exit with a code (a signal ended it), which counts as unexpected. Updates
// `state`; reads no clock of its own.
RestartVerdict supervisor_restart_policy(RestartState& state, std::optional<int> exit_code,
                                         std::uint64_t run_seconds, std::chrono::steady_clock::time_point now,
                                         const SuperviseSettings& settings = {});

// What the supervisor starts: the agent, given the supervised mark and
// `child_env`, from `child_program` or from the program on trial.
struct AgentLaunch {
    std::filesystem::path child_program;
    std::vector<std::string> child_args{"run"};
    std::vector<std::pair<std::string, std::string>> child_env;
};

// The supervisor loop. A start on trial is watched while its update is on
// trial: when it ends with a failure, ends at all before its agent counted a
// start, its agent counts no start within new_version_start_limit or stops
// answering, it can't get as far as its own boot guard, so its processes
// are ended, the program on trial is put aside and the agent's own program
// starts at once. An agent that stops answering otherwise is ended and
// restarted as a crashed one. Success when the agent ended normally or a
// terminate or hang-up signal stopped the supervision; the error "agent
// crash loop" after a crash loop, a kStartBlocked error when the agent
// exited with kExitWontStart, or an io error when the agent can't be
// started or waited for. Logs under strell_core::platform::supervise.
Result<void> supervise_agent(const AgentLaunch& launch, const SuperviseSettings& settings = {});

// A supervisor `service stop` found and stopped: whether it had to be ended
// (SIGKILL) because it didn't stop when asked.
struct StoppedSupervisor {
    std::uint32_t pid = 0;
    bool ended = false;
    friend bool operator==(const StoppedSupervisor&, const StoppedSupervisor&) = default;
};

struct SupervisorStopSettings {
    // Once the agent has gone its supervisor ends by itself: this long.
    std::chrono::milliseconds settle{3'000};
    // After the terminate signal (passed on to an agent it runs).
    std::chrono::milliseconds patience{35'000};
    std::chrono::milliseconds poll{50};
};

// The supervisors of the agent of the installed program `installed` that run
// now: the process `pid_file` names while it still runs (started when the
// file says), and every process of this account that runs that program with
// "run" and without the supervised mark. Blocking.
std::vector<Proc> find_supervisors(const std::filesystem::path& installed, const std::filesystem::path& pid_file);

// Ends the supervisors find_supervisors finds: each gets `settle` to end by
// itself, is then asked to stop (SIGTERM), which a supervisor waiting to
// restart its agent takes at once, and is ended after `patience`. The ones
// that had to be asked. Blocking.
std::vector<StoppedSupervisor> stop_supervisors(const std::filesystem::path& installed,
                                                const std::filesystem::path& pid_file,
                                                const SupervisorStopSettings& settings = {});

// True when TARNWICK_SUPERVISED is present in the environment, even empty.
bool is_supervised_child();

// True while the process that started this one is still its parent: for a
// supervised child, that its supervisor is there to start it again.
bool parent_still_there();

// The agent role's entry: the supervised child runs `run_agent` and returns
// its result; any other process supervises a child: the data root's
// installed program `installed_program` when this process runs it, else
// this process's own program (a copy run from elsewhere), with TARNWICK_ROOT
// naming the root. Children are started with `role_args`, so each keeps the
// role that started the supervisor: `run` for the headless agent, nothing
// for the desktop role.
Result<void> supervise_or_run(const std::filesystem::path& installed_program,
                              const std::function<Result<void>()>& run_agent,
                              const SuperviseSettings& settings = {},
                              std::vector<std::string> role_args = {"run"});

}  // namespace strell_core::platform
