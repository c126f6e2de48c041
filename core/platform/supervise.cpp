#include "core/platform/supervise.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/platform/process_tree.hpp"

namespace strell_core::platform {

namespace {

constexpr std::string_view kTarget = "strell_core::platform::supervise";

using SteadyClock = std::chrono::steady_clock;

// A wait as people read it in the log: "5s", "1.5s", "250ms".
std::string format_delay(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    auto with_unit = [](long long whole, long long frac, int frac_digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac > 0) {
            std::string f = std::to_string(frac);
            f.insert(0, static_cast<std::size_t>(frac_digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_unit(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

// While the supervisor runs, a terminal's Ctrl+C and Ctrl+\ don't end it: they
// reach the agent too, which shuts down, and the supervisor sees the exit.
// Terminate and hang-up are StopSignals' below; the rest keep their default action.
class IgnoreConsoleInterrupts {
public:
    IgnoreConsoleInterrupts() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        ::sigaction(SIGINT, &ign, &saved_int_);
        ::sigaction(SIGQUIT, &ign, &saved_quit_);
    }
    ~IgnoreConsoleInterrupts() {
        ::sigaction(SIGINT, &saved_int_, nullptr);
        ::sigaction(SIGQUIT, &saved_quit_, nullptr);
    }
    IgnoreConsoleInterrupts(const IgnoreConsoleInterrupts&) = delete;
    IgnoreConsoleInterrupts& operator=(const IgnoreConsoleInterrupts&) = delete;

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
};

// While the supervisor runs, a terminate or hang-up signal doesn't end it: the
// handler notes the signal on a pipe that the supervisor's waits watch.
std::atomic<int> g_stop_signal_pipe{-1};

extern "C" void note_stop_signal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    (void)!::write(g_stop_signal_pipe.load(std::memory_order_acquire), &byte, 1);
    errno = saved;
}

class StopSignals {
public:
    StopSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_stop_signal_pipe.store(fds_[1], std::memory_order_release);
        struct sigaction note {};
        note.sa_handler = note_stop_signal;
        sigemptyset(&note.sa_mask);
        ::sigaction(SIGTERM, &note, &saved_term_);
        ::sigaction(SIGHUP, &note, &saved_hup_);
        installed_ = true;
    }
    ~StopSignals() {
        if (installed_) {
            ::sigaction(SIGTERM, &saved_term_, nullptr);
            ::sigaction(SIGHUP, &saved_hup_, nullptr);
            g_stop_signal_pipe.store(-1, std::memory_order_relaxed);
        }
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a signal came; -1 when the handler isn't installed.
    int fd() const { return installed_ ? fds_[0] : -1; }
    // The oldest signal noted and not yet taken.
    std::optional<int> take() {
        unsigned char byte = 0;
        if (installed_ && ::read(fds_[0], &byte, 1) == 1) return static_cast<int>(byte);
        return std::nullopt;
    }

private:
    int fds_[2] = {-1, -1};
    bool installed_ = false;
    struct sigaction saved_term_ {};
    struct sigaction saved_hup_ {};
};

// What a wait of the supervisor ended on: the child's exit, a stop signal,
// or neither once its deadline passed.
struct Waited {
    std::optional<ExitStatus> exit;
    std::optional<int> signal;
};

// Waits for a stop signal, the child's exit (without a child: only the
// signal) or the deadline, whichever comes first.
Expected<Waited, std::error_code> wait_or_stop(Child* child, StopSignals& signals,
                                               std::optional<SteadyClock::time_point> deadline) {
    // Without an exit descriptor the child is looked at this often.
    constexpr std::chrono::milliseconds kChildPoll{20};
    for (;;) {
        if (auto signal = signals.take()) return Waited{std::nullopt, signal};
        if (child) {
            auto st = child->try_wait();
            if (!st) return unexpected(st.error());
            if (*st) return Waited{**st, std::nullopt};
        }
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) return Waited{};
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {child ? child->exit_fd() : -1, POLLIN, 0}};
        if (child && child->exit_fd() < 0) timeout = timeout < 0 ? static_cast<int>(kChildPoll.count())
                                                                 : std::min(timeout, static_cast<int>(kChildPoll.count()));
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return unexpected(std::error_code(errno, std::system_category()));
    }
}

// A stop signal came while the agent runs: it is passed on, and the agent
// gets `stop_patience` for its orderly exit before its tree is ended.
Result<void> stop_agent(Child& agent, int signal, StopSignals& signals, const SuperviseSettings& settings) {
    LOG_INFO(kTarget, "stop signal received; stopping the agent", log::Field("signal", signal));
    (void)::kill(static_cast<pid_t>(agent.pid()), signal);
    const auto deadline = SteadyClock::now() + settings.stop_patience;
    for (;;) {
        auto waited = wait_or_stop(&agent, signals, deadline);
        if (!waited) return unexpected(CoreError::io(waited.error()));
        if (waited->exit) return {};
        if (!waited->signal) break;  // the patience ran out; further signals change nothing
    }
    LOG_WARN(kTarget, "agent didn't stop in time; ending it");
    end_process_tree(agent.pid(), agent.leads_group());
    auto ended = agent.wait();
    if (!ended) return unexpected(CoreError::io(ended.error()));
    return {};
}

// The supervisor's stand-in for a job: processes the agent leaves behind
// come to the supervisor instead of the system's first process, so they can
// be ended before the agent starts again.
class LeftoverCatcher {
public:
    LeftoverCatcher() {
        int previous = 0;
        if (::prctl(PR_GET_CHILD_SUBREAPER, &previous, 0, 0, 0) == 0) previous_ = previous != 0;
        active_ = adopt_orphaned_descendants(true);
    }
    ~LeftoverCatcher() {
        if (active_ && !previous_) adopt_orphaned_descendants(false);
    }
    LeftoverCatcher(const LeftoverCatcher&) = delete;
    LeftoverCatcher& operator=(const LeftoverCatcher&) = delete;

    bool active() const { return active_; }

private:
    bool previous_ = false;
    bool active_ = false;
};

log::Field code_field(const ExitStatus& st) {
    if (st.code) return log::Field("code", *st.code);
    return log::Field::raw("code", "none");
}

std::string pid_line(std::uint32_t pid, std::uint64_t started) {
    return std::to_string(pid) + " " + std::to_string(started);
}

// The supervisor's note of its own process, for `service stop`. A newer
// supervisor (a new version's) writes its own over it, so only a note that
// is still this one's is removed at the end.
class PidNote {
public:
    explicit PidNote(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
        const auto self = ::getpid();
        const auto st = procfs::read_stat(self);
        line_ = pid_line(static_cast<std::uint32_t>(self), st ? procfs::start_seconds(st->start_ticks) : 0);
        write();
    }
    ~PidNote() {
        if (!file_) return;
        auto text = fsutil::read_whole_file(*file_);
        if (text && *text == line_) ::unlink(file_->c_str());
    }
    PidNote(const PidNote&) = delete;
    PidNote& operator=(const PidNote&) = delete;

    // Again, once the supervision is this one's again.
    void write() const {
        if (file_) (void)fsutil::write_file_creating_dirs(*file_, line_);
    }

private:
    std::optional<std::filesystem::path> file_;
    std::string line_;
};

// How a watch over a running agent ended.
struct ChildExited {
    ExitStatus status;
};
struct StopCame {
    int signal;
};
// It stopped answering (or never did): the watch has ended it.
struct ChildHung {
    int misses;
};
// On trial, its agent counted no start in time: the watch has ended it.
struct TrialNotStarted {};
using WatchEnd = std::variant<ChildExited, StopCame, ChildHung, TrialNotStarted>;

// The watch's view of one agent's run: whether it is on trial, whether its
// agent has counted a start, and what the liveness looks found.
struct RunWatch {
    bool on_trial = false;
    // The trial as it was before the start: its agent has counted a start
    // once the record has been written since.
    std::optional<TrialLook> before;
    bool counted = false;
    bool answered = false;
    int misses = 0;
};

void end_child(Child& child) {
    end_process_tree(child.pid(), child.leads_group());
    (void)child.wait();
}

// Waits for the agent's exit or a stop signal, looking at the trial (while
// it lasts) and at whether the agent still answers at their intervals.
Expected<WatchEnd, std::error_code> watch_child(Child& child, RunWatch& run, StopSignals& signals,
                                                const SuperviseSettings& settings) {
    const auto started = SteadyClock::now();
    const auto start_by = started + settings.new_version_start_limit;
    const LivenessCheck& live = settings.liveness;
    const bool looks_live = static_cast<bool>(live.answers);
    auto next_look = started + live.interval;
    for (;;) {
        auto wake = looks_live ? next_look : SteadyClock::time_point::max();
        if (run.on_trial) wake = std::min(wake, SteadyClock::now() + settings.trial_poll);
        auto waited = wait_or_stop(&child, signals,
                                   wake == SteadyClock::time_point::max() ? std::nullopt : std::optional(wake));
        if (!waited) return unexpected(waited.error());
        if (waited->signal) return WatchEnd{StopCame{*waited->signal}};
        if (run.on_trial) {
            const std::optional<TrialLook> trial = settings.trial.on_trial();
            if (trial) {
                // Its guard's count is a write of the record; a count that
                // earlier starts left is none of this start's.
                run.counted = run.counted || (run.before ? trial->written != run.before->written : trial->starts > 0);
            } else {
                run.on_trial = false;  // confirmed, or its own guard rolled it back
            }
        }
        if (waited->exit) return WatchEnd{ChildExited{*waited->exit}};
        const auto now = SteadyClock::now();
        if (run.on_trial && !run.counted && now >= start_by) {
            end_child(child);
            return WatchEnd{TrialNotStarted{}};
        }
        if (!looks_live || now < next_look) continue;
        if (live.answers()) {
            run.answered = true;
            run.misses = 0;
        } else if (run.answered) {
            ++run.misses;
        }
        next_look = SteadyClock::now() + live.interval;
        const bool never_answered = !run.answered && SteadyClock::now() - started >= live.first_answer_limit;
        if (run.misses > live.misses_allowed || never_answered) {
            end_child(child);
            return WatchEnd{ChildHung{run.misses}};
        }
    }
}

// Why a start on trial can't go on, as the log says it; none when it can
// (it ended in order, for an update, or its trial is over).
std::optional<std::string_view> trial_failure(const WatchEnd& end, const RunWatch& run) {
    if (std::holds_alternative<TrialNotStarted>(end)) return "new version's agent didn't start; putting the previous one back";
    if (!run.on_trial) return std::nullopt;
    if (std::holds_alternative<ChildHung>(end)) return "new version stopped answering; putting the previous one back";
    const auto* exited = std::get_if<ChildExited>(&end);
    if (!exited) return std::nullopt;
    // A normal end of an agent that ran (the user stopped it) is no
    // failure; a program that ends so without one never will run one. An
    // end for a restart leaves the trial to the next start.
    if (exited->status.code == kExitNewVersion) return std::nullopt;
    // A problem of the device's, not the version's: neither version starts.
    if (exited->status.code == kExitWontStart) return std::nullopt;
    if (exited->status.code == kExitNormal && run.counted) return std::nullopt;
    return "new version ended before it confirmed; putting the previous one back";
}

std::optional<Proc> read_pid_note(const std::filesystem::path& file) {
    auto text = fsutil::read_whole_file(file);
    if (!text) return std::nullopt;
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    const char* end = text->data() + text->size();
    auto first = std::from_chars(text->data(), end, pid);
    if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ' || pid == 0) return std::nullopt;
    auto second = std::from_chars(first.ptr + 1, end, started);
    if (second.ec != std::errc() || second.ptr != end) return std::nullopt;
    return Proc{pid, started};
}

// Still the process the note or the table named, and not ended.
bool still_runs(const Proc& p) {
    const auto st = procfs::read_stat(static_cast<pid_t>(p.pid));
    return st && !st->ended() && (!p.started || procfs::start_seconds(st->start_ticks) == *p.started);
}

// Runs `installed` with "run" and without the supervised mark.
bool supervises_from(pid_t pid, const std::filesystem::path& installed) {
    const auto exe = procfs::read_exe(pid);
    if (!exe || (*exe != installed.string() && *exe != installed.string() + " (deleted)")) return false;
    const auto args = procfs::read_cmdline(pid);
    if (!args || std::find(args->begin() + (args->empty() ? 0 : 1), args->end(), "run") == args->end()) return false;
    const auto environ = procfs::read_environ(pid);
    if (!environ) return false;
    const std::string mark = std::string(kSupervisedEnv) + "=";
    return std::none_of(environ->begin(), environ->end(), [&](const std::string& e) { return e.starts_with(mark); });
}

}  // namespace

RestartVerdict supervisor_restart_policy(RestartState& state, std::optional<int> exit_code, std::uint64_t run_seconds,
                                         SteadyClock::time_point now, const SuperviseSettings& settings) {
    if (exit_code == kExitNormal) return VerdictStop{};
    if (exit_code == kExitNewVersion) return VerdictStartNewVersion{};
    if (exit_code == kExitWontStart) return VerdictWontStart{};

    if (run_seconds >= settings.long_run_seconds) state.next_delay = settings.first_delay;
    while (!state.recent_exits.empty()) {
        const auto oldest = state.recent_exits.front();
        if (oldest < now && now - oldest > settings.crash_window) state.recent_exits.pop_front();
        else break;
    }
    state.recent_exits.push_back(now);
    if (state.recent_exits.size() > settings.allowed_exits) return VerdictCrashLoop{};

    const auto delay = state.next_delay;
    state.next_delay = delay * 2 > settings.max_delay ? settings.max_delay : delay * 2;
    return VerdictRestartAfter{delay};
}

Result<void> supervise_agent(const AgentLaunch& launch, const SuperviseSettings& settings) {
    IgnoreConsoleInterrupts interrupts;
    StopSignals stop_signals;
    LeftoverCatcher leftovers;
    RestartState state(settings);
    PidNote note(settings.pid_file);

    for (;;) {
        const TrialStart next = settings.trial.start ? settings.trial.start() : TrialStart{};
        RunWatch run;
        run.on_trial = next.on_trial && settings.trial.on_trial && settings.trial.roll_back;
        if (run.on_trial) run.before = settings.trial.on_trial();
        const auto started = SteadyClock::now();
        Command agent(next.program ? *next.program : launch.child_program, launch.child_args);
        agent.env[std::string(kSupervisedEnv)] = "1";
        for (const auto& [name, value] : launch.child_env) agent.env[name] = value;
        agent.stdin_stream = Stdio::inherit();
        agent.group = ProcessGroup::Inherit;
        auto child = spawn(agent);
        if (!child) {
            if (!next.program) return unexpected(CoreError::io(child.error()));
            // The program on trial that can't even be started has failed it.
            LOG_ERROR(kTarget, "new version didn't start; putting the previous one back",
                      {"error", child.error().message()});
            if (auto rolled = settings.trial.roll_back(); !rolled) return unexpected(std::move(rolled.error()));
            continue;
        }

        auto watched = watch_child(*child, run, stop_signals, settings);
        if (!watched) return unexpected(CoreError::io(watched.error()));
        if (const auto* stop = std::get_if<StopCame>(&*watched)) {
            auto stopped = stop_agent(*child, stop->signal, stop_signals, settings);
            // A trial's start that never got going counts, so that the next
            // login doesn't wait on it again and again.
            if (run.on_trial && !run.counted && settings.trial.count_start) settings.trial.count_start();
            return stopped;
        }
        if (auto why = trial_failure(*watched, run)) {
            if (const auto* exited = std::get_if<ChildExited>(&*watched)) LOG_WARN(kTarget, *why, code_field(exited->status));
            else LOG_WARN(kTarget, *why);
            if (leftovers.active()) end_own_descendants(settings.leftover_patience);
            if (auto rolled = settings.trial.roll_back(); !rolled) {
                LOG_ERROR(kTarget, "previous version couldn't be put back", {"error", rolled.error().to_string()});
                return unexpected(std::move(rolled.error()));
            }
            // The installed program's agent starts at once.
            note.write();
            continue;
        }

        const auto* hung = std::get_if<ChildHung>(&*watched);
        const std::optional<ExitStatus> status =
            hung ? std::optional<ExitStatus>(ExitStatus{std::nullopt, SIGKILL}) : std::get<ChildExited>(*watched).status;
        const auto ran = SteadyClock::now() - started;
        const auto run_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count());
        const auto verdict = supervisor_restart_policy(state, status->code, run_seconds, SteadyClock::now(), settings);

        if (std::holds_alternative<VerdictStop>(verdict)) return {};
        if (leftovers.active()) end_own_descendants(settings.leftover_patience);
        if (std::holds_alternative<VerdictWontStart>(verdict)) {
            // The agent said why on its way out; once is enough.
            LOG_ERROR(kTarget, "agent can't start until its problem is dealt with; not restarting it",
                      code_field(*status));
            return unexpected(CoreError::coded(std::string(kStartBlocked),
                                               "the agent can't start until the problem it named is dealt with"));
        }

        if (std::holds_alternative<VerdictStartNewVersion>(verdict)) {
            LOG_INFO(kTarget, "agent updated; starting the new version");
            note.write();
            continue;
        }
        if (const auto* restart = std::get_if<VerdictRestartAfter>(&verdict)) {
            // A desktop that lost its display with the session: the next
            // login starts the agent again, inside its desktop.
            if (settings.session_ended && settings.session_ended()) {
                LOG_INFO(kTarget, "the session's display has gone; the agent ends with the session",
                         code_field(*status));
                return {};
            }
            if (hung) {
                LOG_WARN(kTarget, "agent stopped answering; restarting it", log::Field("misses", hung->misses),
                         log::Field::raw("wait", format_delay(restart->delay)));
            } else if (status->code) {
                LOG_WARN(kTarget, "agent exited unexpectedly; restarting it", code_field(*status),
                         log::Field::raw("wait", format_delay(restart->delay)));
            } else {
                LOG_WARN(kTarget, "agent exited unexpectedly; restarting it", code_field(*status),
                         log::Field("signal", status->signal), log::Field::raw("wait", format_delay(restart->delay)));
            }
            auto slept = wait_or_stop(nullptr, stop_signals, SteadyClock::now() + restart->delay);
            if (slept && slept->signal) {
                LOG_INFO(kTarget, "stop signal received; not restarting the agent", log::Field("signal", *slept->signal));
                return {};
            }
            continue;
        }
        LOG_ERROR(kTarget, "agent keeps crashing; not restarting it until the next login", code_field(*status));
        return unexpected(CoreError::other("agent crash loop"));
    }
}

int exit_code_of(const CoreError& error) {
    return error.kind() == CoreError::Kind::Coded && error.code() == kStartBlocked ? kExitWontStart : 1;
}

bool is_supervised_child() { return env_var(kSupervisedEnv).has_value(); }

namespace {
// Read as the program is loaded: an orphan's parent changes for good.
const pid_t g_parent_at_start = ::getppid();
}  // namespace

bool parent_still_there() { return ::getppid() == g_parent_at_start; }

std::vector<Proc> find_supervisors(const std::filesystem::path& installed, const std::filesystem::path& pid_file) {
    std::vector<Proc> found;
    const auto self = static_cast<std::uint32_t>(::getpid());
    if (auto noted = read_pid_note(pid_file); noted && noted->pid != self && still_runs(*noted))
        found.push_back(*noted);
    for (pid_t pid : procfs::list_pids()) {
        const auto id = static_cast<std::uint32_t>(pid);
        if (id == self || std::any_of(found.begin(), found.end(), [&](const Proc& p) { return p.pid == id; })) continue;
        const auto st = procfs::read_stat(pid);
        if (!st || st->ended() || !supervises_from(pid, installed)) continue;
        found.push_back(Proc{id, procfs::start_seconds(st->start_ticks)});
    }
    return found;
}

std::vector<StoppedSupervisor> stop_supervisors(const std::filesystem::path& installed,
                                                const std::filesystem::path& pid_file,
                                                const SupervisorStopSettings& settings) {
    auto until_gone = [&](std::vector<Proc>& left, std::chrono::milliseconds limit) {
        const auto deadline = SteadyClock::now() + limit;
        for (;;) {
            std::erase_if(left, [](const Proc& p) { return !still_runs(p); });
            if (left.empty() || SteadyClock::now() >= deadline) return;
            std::this_thread::sleep_for(settings.poll);
        }
    };
    std::vector<Proc> left = find_supervisors(installed, pid_file);
    until_gone(left, settings.settle);
    std::vector<StoppedSupervisor> stopped;
    for (const Proc& p : left) {
        (void)::kill(static_cast<pid_t>(p.pid), SIGTERM);
        stopped.push_back({p.pid, false});
    }
    until_gone(left, settings.patience);
    for (const Proc& p : left) {
        (void)::kill(static_cast<pid_t>(p.pid), SIGKILL);
        for (auto& s : stopped)
            if (s.pid == p.pid) s.ended = true;
    }
    return stopped;
}

Result<void> supervise_or_run(const std::filesystem::path& installed_program,
                              const std::function<Result<void>()>& run_agent, const SuperviseSettings& settings,
                              std::vector<std::string> role_args) {
    if (is_supervised_child()) return run_agent();
    auto self = current_exe_path();
    if (!self) return unexpected(CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
    AgentLaunch launch;
    // The installed program by its name: an update that confirms itself
    // takes that name, and the supervisor's own file goes.
    launch.child_program = is_current_exe(installed_program) ? installed_program : *self;
    launch.child_args = std::move(role_args);
    launch.child_env = {{"TARNWICK_ROOT", installed_program.parent_path().string()}};
    return supervise_agent(launch, settings);
}

}  // namespace strell_core::platform
