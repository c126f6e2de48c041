#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/capture.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/supervise.hpp"
#include "tests/core/platform/proc_fixture.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::platform {
namespace {

using namespace testing;
using log::Level;
using Time = std::chrono::steady_clock::time_point;
using std::chrono::nanoseconds;

constexpr std::string_view kTarget = "strell_core::platform::supervise";
const Time t_start = Time(std::chrono::hours(10));

RestartVerdict after(nanoseconds d) { return VerdictRestartAfter{d}; }

struct Exit {
    std::optional<int> code;
    std::uint64_t ran;
    nanoseconds at;  // since t_start
    RestartVerdict expected;
};

void play(const std::vector<Exit>& exits, RestartState& state, const SuperviseSettings& s = {}) {
    for (std::size_t i = 0; i < exits.size(); ++i) {
        const auto& e = exits[i];
        EXPECT_EQ(supervisor_restart_policy(state, e.code, e.ran, t_start + e.at, s), e.expected) << "exit " << i + 1;
    }
}

TEST(RestartPolicy, WaitsDoubleUpToAMinuteAndTheSixthQuickCrashStops) {
    RestartState state;
    play({{1, 0, 0s, after(5s)},
          {1, 1, 10s, after(10s)},
          {std::nullopt, 1, 20s, after(20s)},  // ended by a signal: unexpected too
          {-1, 1, 30s, after(40s)},
          {139, 1, 40s, after(60s)},  // 40 s doubles to 60, not 80
          {1, 1, 50s, VerdictCrashLoop{}}},
         state);
}

TEST(RestartPolicy, NormalEndNewVersionAndAStartThatWontGoLeaveTheStateAlone) {
    RestartState state;
    play({{1, 0, 0s, after(5s)}, {2, 0, 1s, after(10s)}}, state);
    const auto exits = state.recent_exits;
    const auto delay = state.next_delay;
    play({{0, 500, 2s, VerdictStop{}}, {75, 500, 3s, VerdictStartNewVersion{}}, {78, 0, 4s, VerdictWontStart{}}},
         state);
    EXPECT_EQ(state.recent_exits, exits);
    EXPECT_EQ(state.next_delay, delay);
}

TEST(RestartPolicy, ExitsOlderThanTheWindowNoLongerCount) {
    struct Case {
        nanoseconds sixth_at;
        bool crash_loop;
    };
    for (const Case& c : {Case{600s, true}, Case{600s + 1ns, false}}) {
        RestartState state;
        for (int i = 0; i < 5; ++i) (void)supervisor_restart_policy(state, 1, 0, t_start, {});
        const auto v = supervisor_restart_policy(state, 1, 0, t_start + c.sixth_at, {});
        EXPECT_EQ(std::holds_alternative<VerdictCrashLoop>(v), c.crash_loop) << c.sixth_at.count();
        if (!c.crash_loop) {
            EXPECT_EQ(state.recent_exits.size(), 1u);
        }
    }
    // Spread-out crashes go on being restarted at the largest wait.
    RestartState spread;
    std::vector<Exit> exits;
    const nanoseconds waits[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s, 60s};
    for (int i = 0; i < 8; ++i) exits.push_back({1, 1, nanoseconds(std::chrono::seconds(130 * i)), after(waits[i])});
    play(exits, spread);
}

TEST(RestartPolicy, ALongRunStartsTheWaitsAfresh) {
    for (const auto& [ran, wait] : {std::pair{120u, nanoseconds(5s)}, std::pair{119u, nanoseconds(60s)}}) {
        RestartState state;
        play({{1, 0, 0s, after(5s)}, {1, 0, 1s, after(10s)}, {1, 0, 2s, after(20s)}, {1, 0, 3s, after(40s)},
              {1, ran, 200s, after(wait)}},
             state);
    }
}

TEST(RestartPolicy, SettingsShrinkEveryLimit) {
    SuperviseSettings s;
    s.first_delay = 10ms;
    s.max_delay = 25ms;
    s.long_run_seconds = 1;
    s.allowed_exits = 2;
    RestartState state(s);
    play({{1, 0, 0s, after(10ms)}, {1, 1, 1s, after(10ms)}, {1, 0, 2s, VerdictCrashLoop{}}}, state, s);
    RestartState capped(s);
    play({{1, 0, 0s, after(10ms)}, {1, 0, 700s, after(20ms)}, {1, 0, 1400s, after(25ms)}}, capped, s);
}

// The stand-in agent: each run appends a line to `runs` and then does what
// the next line of `plan` says: an exit code, or "hang" (report its id and
// sleep until killed), "wait" (until the file `go` appears, then exit 0),
// "trap" (report ready, and on a terminate or hang-up signal note it in
// `stopped` and exit 3) or "stubborn" (report ready and ignore both signals).
// Every run leaves a process behind whose id goes to `leftovers`.
class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TARNWICK_ROOT");
        if (old) saved_root_ = old;
        ::setenv("TARNWICK_ROOT", (dir_ / "root").c_str(), 1);
        ::unsetenv(std::string(kSupervisedEnv).c_str());
        launch_.child_program = write_script(dir_ / "agent.sh", R"SH(cd "$(dirname "$0")"
n=$(( $(cat count 2>/dev/null || echo 0) + 1 )); echo $n > count
ign=$(( 0x$(sed -n 's/^SigIgn:\t//p' /proc/$$/status) & 0x7fffffff ))
echo "$n $(date +%s%N) supervised=${TARNWICK_SUPERVISED-unset} root=${TARNWICK_ROOT-unset} ign=$ign args=$*" >> runs
sleep 30 & echo $! >> leftovers
step=$(sed -n "${n}p" plan)
case "$step" in
  hang) echo $$ > hung; exec sleep 30 ;;
  trap) trap 'echo $n >> stopped; exit 3' TERM HUP; echo $n > ready; while :; do sleep 0.01; done ;;
  stubborn) trap '' TERM HUP; echo $n > ready; exec sleep 30 ;;
  wait) echo ready > ready; while [ ! -e go ]; do sleep 0.01; done; exit 0 ;;
  '') exit 3 ;;
  *) exit "$step" ;;
esac
)SH");
        settings_.first_delay = 40ms;
        settings_.max_delay = 120ms;
    }
    void TearDown() override {
        if (saved_root_) ::setenv("TARNWICK_ROOT", saved_root_->c_str(), 1);
        else ::unsetenv("TARNWICK_ROOT");
        for (pid_t p : leftovers()) {
            reap_quietly(p);
            ::waitpid(p, nullptr, WNOHANG);
        }
    }

    void plan(const std::string& lines) { write_text(dir_ / "plan", lines); }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(dir_ / "runs"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The start instant (ns) of each run.
    std::vector<long long> starts() const {
        std::vector<long long> out;
        for (const auto& r : runs()) out.push_back(std::stoll(r.substr(r.find(' ') + 1)));
        return out;
    }
    std::vector<pid_t> leftovers() const {
        std::vector<pid_t> out;
        std::istringstream in(read_text(dir_ / "leftovers"));
        for (long v; in >> v;) out.push_back(static_cast<pid_t>(v));
        return out;
    }
    std::string expected_run_line_tail() const {
        return "supervised=1 root=" + (dir_ / "root").string() + " ign=0 args=run";
    }

    TempDir dir_;
    AgentLaunch launch_;
    SuperviseSettings settings_;
    std::optional<std::string> saved_root_;
};

TEST_F(Supervision, NormalEndStopsQuietlyAndLeavesTheAgentsProcesses) {
    log::Capture logs{kTarget};
    plan("0\n");
    auto r = supervise_agent(launch_, settings_);
    ASSERT_TRUE(r) << r.error();
    const auto lines = runs();
    ASSERT_EQ(lines.size(), 1u);
    // Marked, with the data root inherited and signals at their defaults
    // although the supervisor ignores Ctrl+C.
    EXPECT_NE(lines[0].find(expected_run_line_tail()), std::string::npos) << lines[0];
    EXPECT_TRUE(logs.events().empty()) << logs.text();
    ASSERT_EQ(leftovers().size(), 1u);
    EXPECT_TRUE(alive(leftovers()[0]));
}

TEST_F(Supervision, UnexpectedExitsRestartAfterGrowingWaitsAndEndWhatTheAgentLeft) {
    log::Capture logs{kTarget};
    plan("3\n4\n0\n");
    auto r = supervise_agent(launch_, settings_);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_TRUE(logs.contains(Level::Warn, "agent exited unexpectedly; restarting it", {{"code", "3"}, {"wait", "40ms"}}))
        << logs.text();
    EXPECT_TRUE(logs.contains(Level::Warn, "agent exited unexpectedly; restarting it", {{"code", "4"}, {"wait", "80ms"}}))
        << logs.text();
    const auto s = starts();
    EXPECT_GE(s[1] - s[0], 40'000'000);
    EXPECT_GE(s[2] - s[1], 80'000'000);
    const auto left = leftovers();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_FALSE(alive(left[0]));  // ended before the restart
    EXPECT_FALSE(alive(left[1]));
    EXPECT_TRUE(alive(left[2]));   // the normal end leaves it
}

TEST_F(Supervision, AKilledAgentIsRestartedAfterTheWait) {
    log::Capture logs{kTarget};
    plan("hang\n0\n");
    std::thread killer([&] {
        if (auto pid = wait_for_line(dir_ / "hung")) ::kill(std::stoi(*pid), SIGKILL);
    });
    auto r = supervise_agent(launch_, settings_);
    killer.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Warn, "agent exited unexpectedly; restarting it",
                              {{"code", "none"}, {"signal", "9"}, {"wait", "40ms"}}))
        << logs.text();
}

TEST_F(Supervision, ACrashLoopStops) {
    log::Capture logs{kTarget};
    settings_.first_delay = 1ms;
    settings_.max_delay = 4ms;
    plan("");
    auto r = supervise_agent(launch_, settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "agent crash loop");
    EXPECT_EQ(runs().size(), 6u);
    EXPECT_EQ(logs.count("agent exited unexpectedly; restarting it"), 5u);
    EXPECT_TRUE(logs.contains(Level::Error, "agent keeps crashing; not restarting it until the next login",
                              {{"code", "3"}}))
        << logs.text();
    // Each was sent its kill; on a starved machine the last may take a moment to go.
    for (pid_t p : leftovers()) EXPECT_TRUE(gone_within(p, 5000ms)) << p;
}

TEST_F(Supervision, AnAgentThatSaysItCantStartIsNotStartedAgain) {
    log::Capture logs{kTarget};
    plan("78\n0\n");
    auto r = supervise_agent(launch_, settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kStartBlocked);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(logs.count("agent can't start until its problem is dealt with; not restarting it"), 1u) << logs.text();
    EXPECT_EQ(logs.count("agent exited unexpectedly; restarting it"), 0u) << logs.text();
    EXPECT_EQ(exit_code_of(r.error()), kExitWontStart);
    EXPECT_EQ(exit_code_of(CoreError::other("agent crash loop")), 1);
    for (pid_t p : leftovers()) EXPECT_TRUE(gone_within(p, 5000ms)) << p;
}

// An update on trial as the supervisor sees it: the program it names for
// each start (the new version's until a rollback), the starts counted and
// the record's writes, scripted per look (the first is taken before the new
// version starts), and the rollbacks and counts it asks for.
struct Trial {
    std::mutex mu;
    std::optional<fs::path> program;                // on trial until rolled back
    std::vector<std::optional<TrialLook>> looks;    // the last one repeats
    std::size_t looked = 0;
    int rollbacks = 0;
    int counted = 0;
    bool trial_named = false;  // the program was named for a start

    TrialWatch watch(std::shared_ptr<Trial> self) {
        TrialWatch w;
        w.start = [self] {
            std::lock_guard lk(self->mu);
            // Named once, at the start that follows the update.
            if (!self->program || self->rollbacks > 0 || self->trial_named) return TrialStart{};
            self->trial_named = true;
            return TrialStart{self->program, true};
        };
        w.on_trial = [self] {
            std::lock_guard lk(self->mu);
            if (self->rollbacks > 0) return std::optional<TrialLook>();
            const std::size_t at = std::min(self->looked++, self->looks.size() - 1);
            return self->looks[at];
        };
        w.roll_back = [self]() -> Result<void> {
            std::lock_guard lk(self->mu);
            ++self->rollbacks;
            return {};
        };
        w.count_start = [self] {
            std::lock_guard lk(self->mu);
            ++self->counted;
        };
        return w;
    }
};

TEST_F(Supervision, AnUpdatedAgentIsFollowedByTheProgramItsUpdatePutOnTrial) {
    log::Capture logs{kTarget};
    const auto marker = dir_ / "new-version-ran";
    auto trial = std::make_shared<Trial>();
    trial->program = write_script(dir_ / "new-version.sh", "echo \"supervised=${TARNWICK_SUPERVISED-unset} args=$*\" > '" +
                                                             marker.string() + "'\nexit 0\n");
    trial->looks = {TrialLook{0, 1}, TrialLook{1, 2}, std::nullopt};
    settings_.trial = trial->watch(trial);
    settings_.trial.start = [trial, inner = settings_.trial.start, this] {
        // The supervisor's first start is its own agent's, which ends 75.
        return runs().empty() ? TrialStart{} : inner();
    };
    settings_.trial_poll = 20ms;
    plan("75\n");
    auto r = supervise_agent(launch_, settings_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(logs.contains(Level::Info, "agent updated; starting the new version")) << logs.text();
    // The new version is the supervisor's own marked child, in the role it has.
    EXPECT_EQ(wait_for_line(marker), "supervised=1 args=run\n");
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_FALSE(alive(leftovers().at(0)));
    EXPECT_EQ(trial->rollbacks, 0);
}

// A start on trial is watched while its update is on trial: one that can't
// get as far as its own guard is put aside and the installed program's agent
// runs again at once; one past its trial, or stopped in order, goes on as any
// agent does.
TEST_F(Supervision, AStartOnTrialIsWatchedUntilItsTrialEnds) {
    const TrialLook staged{0, 1};
    struct Case {
        const char* what;
        std::string new_version;                    // its script; none: it can't be started
        std::vector<std::optional<TrialLook>> looks;  // the trial as the watch sees it
        const char* warning;                        // none: no rollback
        std::size_t runs_after;                     // of the installed program's agent
        // Only the case about it waits for the start limit; the others end
        // well before it, however slowly a loaded machine starts them.
        std::chrono::milliseconds start_limit = 60s;
    } cases[] = {
        {"it ends with a failure", "exit 1\n", {staged},
         "new version ended before it confirmed; putting the previous one back", 2},
        {"its agent counts no start", "exec sleep 30\n", {staged},
         "new version's agent didn't start; putting the previous one back", 2, 300ms},
        {"it can't be started", "", {staged}, "new version didn't start; putting the previous one back", 2},
        // Its guard confirmed it (a start counted, then the trial ended): its
        // later failure is a crash like any, restarted after the wait.
        {"confirmed", "sleep 0.5; exit 1\n", {staged, TrialLook{1, 2}, std::nullopt}, nullptr, 2},
        // An orderly end (the user stopped it) is no failure, though the
        // start its agent counted was given back before the watch looked.
        {"stopped in order", "exit 0\n", {staged, TrialLook{0, 3}}, nullptr, 1},
        // A program that ends with the normal code having run no agent would
        // leave the device without one until the next login, and then again.
        {"it ends at once without its agent", "exit 0\n", {staged},
         "new version ended before it confirmed; putting the previous one back", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "runs");
        fs::remove(dir_ / "count");
        log::Capture logs{kTarget};
        auto trial = std::make_shared<Trial>();
        trial->program = dir_ / "new-version.sh";
        fs::remove(*trial->program);
        if (!c.new_version.empty()) write_script(*trial->program, c.new_version);
        trial->looks = c.looks;
            plan("75\n0\n0\n");
        settings_.trial = trial->watch(trial);
        settings_.trial.start = [inner = settings_.trial.start, this] {
            return runs().empty() ? TrialStart{} : inner();
        };
        settings_.trial_poll = 20ms;
        settings_.new_version_start_limit = c.start_limit;
        auto r = supervise_agent(launch_, settings_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(trial->rollbacks, c.warning ? 1 : 0);
        if (c.warning) {
            EXPECT_EQ(logs.count(c.warning), 1u) << logs.text();
        }
        // The installed program's agent: the run that ended 75, and after a
        // rollback or a crash of the confirmed version, the one that ran
        // again and ended normally.
        EXPECT_EQ(runs().size(), c.runs_after);
    }
}

// A stop (a log-out) while a start on trial hasn't got going: the start is
// counted, so that it can't hold up every later login for its whole limit.
TEST_F(Supervision, AStopDuringATrialsUncountedStartCountsIt) {
    auto trial = std::make_shared<Trial>();
    trial->program = write_script(dir_ / "new-version.sh", "echo up > '" + (dir_ / "ready").string() + "'\nexec sleep 30\n");
    trial->looks = {TrialLook{0, 1}};
    settings_.trial = trial->watch(trial);
    settings_.trial.start = [inner = settings_.trial.start, this] { return runs().empty() ? TrialStart{} : inner(); };
    settings_.trial_poll = 20ms;
    settings_.stop_patience = 200ms;
    plan("75\n");
    Result<void> r = unexpected(CoreError::other("not run"));
    std::thread sup([&] { r = supervise_agent(launch_, settings_); });
    ASSERT_TRUE(wait_for_line(dir_ / "ready"));
    ::kill(::getpid(), SIGTERM);
    sup.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(trial->counted, 1);
    EXPECT_EQ(trial->rollbacks, 0);
}

// The agent is asked at intervals whether it still answers: one that has
// answered and then misses more looks in a row than allowed, or that never
// answers within its first limit, is ended and restarted as a crash; on
// trial it is put aside instead.
TEST_F(Supervision, AnAgentThatStopsAnsweringIsEndedAndStartedAgain) {
    struct Case {
        const char* what;
        std::vector<bool> answers;  // per look; the last repeats
        bool on_trial;
        const char* line;
    } cases[] = {
        {"it stops answering", {true, true, false}, false, "agent stopped answering; restarting it"},
        {"it never answers", {false}, false, "agent stopped answering; restarting it"},
        {"it stops answering on trial", {true, false}, true, "new version stopped answering; putting the previous one back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "runs");
        fs::remove(dir_ / "count");
        log::Capture logs{kTarget};
        // The first run hangs (a stopped main loop); the next ends normally.
        plan(c.on_trial ? "75\n0\n" : "hang\n0\n");
        auto looks = std::make_shared<std::pair<std::mutex, std::size_t>>();
        settings_.liveness.answers = [looks, a = c.answers, this] {
            std::lock_guard lk(looks->first);
            // Only the run under test is looked at as scripted.
            if (runs().size() != 1 && !a.empty()) return true;
            return a[std::min(looks->second++, a.size() - 1)];
        };
        settings_.liveness.interval = 30ms;
        settings_.liveness.misses_allowed = 1;
        settings_.liveness.first_answer_limit = 300ms;
        auto trial = std::make_shared<Trial>();
        if (c.on_trial) {
            trial->program = write_script(dir_ / "new-version.sh", "exec sleep 30\n");
            trial->looks = {TrialLook{1, 1}};
                    settings_.trial = trial->watch(trial);
            settings_.trial.start = [inner = settings_.trial.start, this] { return runs().empty() ? TrialStart{} : inner(); };
            settings_.liveness.answers = [looks, a = c.answers, trial] {
                std::lock_guard lk(looks->first);
                if (!trial->trial_named) return true;
                return a[std::min(looks->second++, a.size() - 1)];
            };
        }
        auto r = supervise_agent(launch_, settings_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(logs.count(c.line), 1u) << logs.text();
        EXPECT_EQ(trial->rollbacks, c.on_trial ? 1 : 0);
        EXPECT_EQ(runs().size(), 2u);
        settings_.trial = {};
        settings_.liveness = {};
    }
}

// A desktop child that ended as its display went (the session ended): the
// supervisor ends with it instead of starting the agent again without one.
TEST_F(Supervision, AnAgentThatEndedWithItsSessionIsNotStartedAgain) {
    log::Capture logs{kTarget};
    plan("3\n0\n");
    settings_.session_ended = [] { return true; };
    auto r = supervise_agent(launch_, settings_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Info, "the session's display has gone; the agent ends with the session",
                              {{"code", "3"}}))
        << logs.text();
    EXPECT_EQ(logs.count("agent exited unexpectedly; restarting it"), 0u);
}

TEST_F(Supervision, ItsNoteNamesItWhileItRuns) {
    const fs::path note = dir_ / "state" / "supervisor.pid";
    settings_.pid_file = note;
    plan("wait\n");
    Result<void> r = unexpected(CoreError::other("not run"));
    std::thread sup([&] { r = supervise_agent(launch_, settings_); });
    ASSERT_TRUE(wait_for_line(dir_ / "ready"));
    const std::string noted = read_text(note);
    EXPECT_EQ(noted.substr(0, noted.find(' ')), std::to_string(::getpid())) << noted;
    write_text(dir_ / "go", "");
    sup.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(note));

    // A later supervisor's note is left alone.
    fs::remove(dir_ / "ready");
    fs::remove(dir_ / "go");
    fs::remove(dir_ / "count");
    std::thread again([&] { r = supervise_agent(launch_, settings_); });
    ASSERT_TRUE(wait_for_line(dir_ / "ready"));
    write_text(note, "12345 678");
    write_text(dir_ / "go", "");
    again.join();
    EXPECT_EQ(read_text(note), "12345 678");
}

// What `service stop` finds: the process the note names while it is the one
// that started then, and processes running the installed program with "run"
// and no supervised mark.
TEST(FindSupervisors, TheNoteAndTheProcessTableNameThem) {
    TempDir dir;
    const fs::path installed = dir / "tarnwick";
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), installed);
    auto start = [&](std::vector<std::string> args, bool marked) {
        Command cmd(installed, std::move(args));
        cmd.env["STAND_IN_STAY"] = "1";
        cmd.env[std::string(kSupervisedEnv)] = marked ? std::optional<std::string>("1") : std::nullopt;
        auto child = spawn(cmd);
        EXPECT_TRUE(child);
        return std::move(*child);
    };
    Child supervisor = start({"--root", dir.path().string(), "run"}, false);
    Child agent = start({"run"}, true);
    Child other = start({"status"}, false);
    // The ones left running are ended however the test ends.
    struct EndLeft {
        std::vector<Child*> children;
        ~EndLeft() {
            for (Child* c : children) {
                if (!alive(static_cast<pid_t>(c->pid()))) continue;
                ::kill(static_cast<pid_t>(c->pid()), SIGKILL);
                (void)c->wait();
            }
        }
    } end_left{{&supervisor, &agent, &other}};
    // Each has started once it has noted its call; a sanitized start on a
    // loaded machine can take many seconds.
    ASSERT_TRUE(strell_test_support::eventually(
        [&] {
            const std::string calls = read_text(dir / "calls.txt");
            return std::count(calls.begin(), calls.end(), '\n') == 3;
        },
        60s))
        << read_text(dir / "calls.txt");
    const fs::path note = dir / "supervisor.pid";
    Child noted = start({"serve"}, true);  // named by the note only
    // Ended before it goes out of scope, as it was started after the others.
    const EndLeft end_noted{{&noted}};
    auto started_of = [](const Child& c) { return find_process(c.pid())->started; };
    auto pids = [&] {
        std::vector<std::uint32_t> out;
        for (const Proc& p : find_supervisors(installed, note)) out.push_back(p.pid);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(pids(), std::vector<std::uint32_t>{supervisor.pid()});
    write_text(note, std::to_string(noted.pid()) + " " + std::to_string(started_of(noted)));
    auto both = std::vector<std::uint32_t>{supervisor.pid(), noted.pid()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(pids(), both);
    // A note from another start of that id, or no note at all, names nothing.
    for (const std::string& text : {std::to_string(noted.pid()) + " " + std::to_string(started_of(noted) + 1),
                                    std::string("x"), std::to_string(noted.pid())}) {
        write_text(note, text);
        EXPECT_EQ(pids(), std::vector<std::uint32_t>{supervisor.pid()}) << text;
    }

    // Asked to stop, they go; one that doesn't is ended.
    write_text(note, std::to_string(noted.pid()) + " " + std::to_string(started_of(noted)));
    // Patience enough for a sanitized program to end on a loaded machine.
    SupervisorStopSettings quick{100ms, 20s, 10ms};
    auto stopped = stop_supervisors(installed, note, quick);
    std::sort(stopped.begin(), stopped.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    std::vector<StoppedSupervisor> expected{{supervisor.pid(), false}, {noted.pid(), false}};
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(stopped, expected);
    EXPECT_TRUE(supervisor.wait());
    EXPECT_TRUE(noted.wait());
    EXPECT_TRUE(alive(static_cast<pid_t>(agent.pid())));
    EXPECT_TRUE(alive(static_cast<pid_t>(other.pid())));
}

TEST_F(Supervision, AnAgentThatCantStartIsAnIoError) {
    launch_.child_program = dir_ / "missing";
    auto r = supervise_agent(launch_, settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(r.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST_F(Supervision, CtrlCDoesNotEndTheSupervisor) {
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    plan("wait\n");
    Result<void> r = unexpected(CoreError::other("not run"));
    std::thread sup([&] { r = supervise_agent(launch_, settings_); });
    ASSERT_TRUE(wait_for_line(dir_ / "ready"));
    // Sent to this process only: were it not ignored, the test would die here.
    ::kill(::getpid(), SIGINT);
    write_text(dir_ / "go", "");
    sup.join();
    ASSERT_TRUE(r) << r.error();
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// The signals reach this process alone, as a service manager's or `kill`'s do.
TEST_F(Supervision, ATerminateOrHangUpIsPassedOnAndEndsTheSupervision) {
    plan("trap\ntrap\n");
    int run = 0;
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        ++run;
        fs::remove(dir_ / "ready");
        Result<void> r = unexpected(CoreError::other("not run"));
        std::thread sup([&] { r = supervise_agent(launch_, settings_); });
        ASSERT_EQ(wait_for_line(dir_ / "ready"), std::to_string(run) + "\n");
        ::kill(::getpid(), signal);
        sup.join();
        // The agent's exit code after the signal doesn't make a restart.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(runs().size(), static_cast<std::size_t>(run));
        EXPECT_EQ(read_text(dir_ / "stopped"), run == 1 ? "1\n" : "1\n2\n");
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST_F(Supervision, AnAgentThatDoesntStopInTimeIsEnded) {
    log::Capture logs{kTarget};
    plan("stubborn\n");
    settings_.stop_patience = 200ms;
    Result<void> r = unexpected(CoreError::other("not run"));
    std::thread sup([&] { r = supervise_agent(launch_, settings_); });
    ASSERT_TRUE(wait_for_line(dir_ / "ready"));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGTERM);
    sup.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    EXPECT_TRUE(logs.contains(Level::Warn, "agent didn't stop in time; ending it")) << logs.text();
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Supervision, AStopSignalDuringARestartWaitEndsItAtOnce) {
    log::Capture logs{kTarget};
    plan("3\n0\n");
    settings_.first_delay = 10s;
    Result<void> r = unexpected(CoreError::other("not run"));
    std::thread sup([&] { r = supervise_agent(launch_, settings_); });
    ASSERT_TRUE(logs.wait_for("agent exited unexpectedly; restarting it"));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGHUP);
    sup.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, strell_test_support::patience(5s));
    EXPECT_EQ(runs().size(), 1u);
}

TEST(SupervisedMark, AnyValueCounts) {
    const std::string name(kSupervisedEnv);
    for (const char* value : {"1", ""}) {
        ::setenv(name.c_str(), value, 1);
        EXPECT_TRUE(is_supervised_child()) << value;
        bool ran = false;
        auto r = supervise_or_run("/nonexistent-root/tarnwick", [&]() -> Result<void> {
            ran = true;
            return unexpected(CoreError::other("agent said no"));
        });
        EXPECT_TRUE(ran);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "agent said no");
    }
    ::unsetenv(name.c_str());
    EXPECT_FALSE(is_supervised_child());
}

}  // namespace
}  // namespace strell_core::platform
