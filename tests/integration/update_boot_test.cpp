// An update on trial with the real program installed in its data root: the
// starts its boot guard counts, the rollback at the fourth unconfirmed start
// (in the layout an earlier version's update left), and the installed
// program, started as the login entry starts it, finishing what a log-out or
// a kill left of a new version's trial.

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/update/record.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace agent_harness;
namespace update = strell_core::update;
using update::Journal;
using update::UpdatePhase;
using strell_test_support::write_text;

constexpr const char* kVersion = STRELL_VERSION;

class UpdateBoot : public AgentRun {
protected:
    fs::path program = root / "tarnwick";
    fs::path out = dir / "out.txt";

    void SetUp() override {
        AgentRun::SetUp();
        fs::create_directories(root);
        fs::copy_file(TARNWICK_BINARY, program);
    }
    void put(std::uint32_t attempts) {
        ASSERT_TRUE(update::write_update_record(root, Journal{"2.5.2", kVersion, UpdatePhase::pending, attempts}));
    }
    std::optional<Journal> record() const { return update::read_update_record(root); }
    platform::Child start_installed(bool supervised) {
        return start({"--root", root.string(), "run"}, out, supervised, program);
    }
};

TEST_F(UpdateBoot, StartsAreCountedBeforeTheyFailAndNotWhenRefused) {
    // The crash marker fails the start after the guard has counted it.
    put(2);
    write_text(root / "state" / "test-crash", kVersion);
    {
        platform::Child crashing = start_installed(/*supervised=*/true);
        EXPECT_EQ(wait_exit(crashing, kAgentStart), 1) << slurp(out);
    }
    EXPECT_NE(slurp(out).find("error: test-crash marker"), std::string::npos) << slurp(out);
    EXPECT_EQ(record(), (Journal{"2.5.2", kVersion, UpdatePhase::pending, 3}));

    // The fourth start has no previous program to go back to: it counts and runs.
    fs::remove(root / "state" / "test-crash");
    agent = start_installed(/*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_EQ(record(), (Journal{"2.5.2", kVersion, UpdatePhase::pending, 4}));

    // A second agent is refused before it counts.
    platform::Child second = start_installed(/*supervised=*/false);
    EXPECT_EQ(wait_exit(second, kAgentStart), 1) << slurp(out);
    EXPECT_EQ(record(), (Journal{"2.5.2", kVersion, UpdatePhase::pending, 4}));
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
}

TEST_F(UpdateBoot, FourthStartRollsBackAndTheSupervisorStartsThePreviousProgram) {
    const fs::path previous = root / "previous" / "tarnwick";
    fs::create_directories(previous.parent_path());
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), previous);
    put(3);

    platform::Child supervisor = start_installed(/*supervised=*/false);
    EXPECT_EQ(wait_exit(supervisor, kAgentStart), 0) << slurp(out);
    ASSERT_TRUE(strell_test_support::eventually([&] { return fs::exists(root / "calls.txt"); }, 30s)) << slurp(out);
    EXPECT_EQ(slurp(root / "calls.txt"), root.string() + "\trun\n");

    // The record notes when the previous program went back.
    std::optional<Journal> rolled = record();
    ASSERT_TRUE(rolled);
    EXPECT_TRUE(rolled->rolled_back_at);
    rolled->rolled_back_at.reset();
    EXPECT_EQ(rolled, (Journal{"2.5.2", kVersion, UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(slurp(program), slurp(strell_test_support::support_program("strell_installed_stand_in")));
    EXPECT_EQ(slurp(root / "tarnwick-staged"), slurp(TARNWICK_BINARY));
    EXPECT_FALSE(fs::exists(previous));
    const std::string log = slurp(root / "logs" / "agent.log");
    EXPECT_NE(log.find("update kept failing to boot; rolling back"), std::string::npos) << log;
    EXPECT_NE(log.find("agent updated; starting the new version"), std::string::npos) << log;
}

// A new version on trial beside the installed program (the real one), as
// this version's updates put it there.
class TrialAtLogin : public UpdateBoot {
protected:
    fs::path trial = root / "tarnwick-trial";
    fs::path trial_starts = root / "trial-starts";

    // `body` runs for every start but the staging's proof.
    void put_on_trial(const std::string& body) {
        write_text(trial, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tarnwick 2.6.0'; exit 0; fi\necho \"$*\" >> '" +
                              trial_starts.string() + "'\n" + body);
        fs::permissions(trial, fs::perms::owner_all);
        ASSERT_TRUE(update::write_update_record(root, Journal{kVersion, "2.6.0", UpdatePhase::pending, 0}));
    }
    // The installed program as the login entry starts it.
    platform::Child start_at_login(const std::string& timings) {
        extra_env = {{"TARNWICK_TEST_TIMINGS", timings}};
        return start_installed(/*supervised=*/false);
    }
    std::size_t trial_start_count() const {
        const std::string text = slurp(trial_starts);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The previous version's agent answers, and the update is rolled back
    // for having failed, which the status says.
    void expect_rolled_back() {
        ASSERT_TRUE(wait_for_status(kAgentStart)) << agent_log();
        std::optional<Journal> rolled = record();
        ASSERT_TRUE(rolled);
        EXPECT_EQ(rolled->phase, UpdatePhase::rolled_back);
        EXPECT_FALSE(rolled->by_choice);
        EXPECT_FALSE(fs::exists(trial));
        EXPECT_NE(slurp(root / "tarnwick-staged").find("tarnwick 2.6.0"), std::string::npos);
        EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
        const Ran shown = run_to_end(console_command(root, {"status"}));
        EXPECT_NE(shown.out.find("the update to 2.6.0 failed and was rolled back to " + std::string(kVersion)),
                  std::string::npos)
            << shown.out << shown.err;
    }
};

// A new version that hangs at start, and a log-out during the watch over
// it: the watcher ends it and counts its start, and the next login's start
// ends it again at its limit and runs the installed version.
TEST_F(TrialAtLogin, AHungNewVersionAndALogOutDuringItsWatchEndWithThePreviousVersionAtTheNextLogin) {
    put_on_trial("trap '' TERM HUP\nexec sleep 600\n");
    agent = start_at_login("stop_patience=300");
    ASSERT_TRUE(strell_test_support::eventually([&] { return trial_start_count() == 1; }, kAgentStart)) << agent_log();
    // The session ends: the supervisor is told to stop.
    ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
    EXPECT_EQ(wait_exit(*agent, kAgentStart), 0) << slurp(out);
    agent.reset();
    EXPECT_TRUE(running_from(trial).empty());
    EXPECT_EQ(record(), (Journal{kVersion, "2.6.0", UpdatePhase::pending, 1}));
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));

    agent = start_at_login("trial_start_limit=1500");
    expect_rolled_back();
    EXPECT_EQ(trial_start_count(), 2u);
    const std::string log = agent_log();
    for (const char* line : {"new version's agent didn't start; putting the previous one back",
                             "update failed before it confirmed; rolling back from=\"2.6.0\" to=\"" STRELL_VERSION "\""})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A new version that can't start at all, and a kill of its watcher in the
// middle of the rollback: the installed program is never the one that can't
// start, so every start (a command's too) works, and the next login's start
// finishes the rollback before it runs anything.
TEST_F(TrialAtLogin, AKillDuringTheRollbackIsFinishedByTheNextLoginsStart) {
    for (const char* step : {"rollback-decided", "rollback-restored"}) {
        SCOPED_TRACE(step);
        fs::remove_all(root / "state");
        fs::remove(root / "tarnwick-staged");
        fs::remove(trial_starts);
        put_on_trial("echo 'fatal: cannot start' >&2\nexit 1\n");
        write_text(root / "state" / "test-stop-at", step);
        agent = start_at_login("");
        ASSERT_TRUE(strell_test_support::eventually([&] { return stopped_itself(static_cast<pid_t>(agent->pid())); }, kAgentStart))
            << agent_log();
        ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
        (void)agent->wait();
        agent.reset();
        fs::remove(root / "state" / "test-stop-at");
        const std::optional<Journal> decided = record();
        ASSERT_TRUE(decided);
        EXPECT_EQ(decided->phase, UpdatePhase::pending);
        EXPECT_GE(decided->attempts, update::kRollBackAtStart);
        EXPECT_EQ(fs::exists(trial), std::string_view(step) == "rollback-decided");

        const Ran shown = run_to_end(platform::Command(program, {"--root", root.string(), "status"}));
        EXPECT_EQ(shown.code, 0) << shown.err;
        EXPECT_EQ(shown.out, "tarnwick not running\n");

        agent = start_at_login("");
        expect_rolled_back();
        EXPECT_EQ(trial_start_count(), 1u);
        EXPECT_NE(agent_log().find("finishing a rollback that was cut short from=\"2.6.0\" to=\"" STRELL_VERSION "\""),
                  std::string::npos)
            << agent_log();
        ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
        EXPECT_EQ(wait_exit(*agent, kAgentStart), 0);
        agent.reset();
    }
}

}  // namespace
