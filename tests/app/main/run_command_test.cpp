// The runner frame in this process, against a stand-in agent on the pipe:
// what each outcome prints where, and the exit code it ends with.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/console/console.hpp"
#include "app/main/run_command.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/runtime/runtime.hpp"
#include "core/update/record.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/app/main/runner_fixture.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = strell_core::daemon::ipc;
using namespace std::chrono_literals;
using namespace tarnwick::main;
using strell_test_support::AgentStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using Clock = std::chrono::steady_clock;
using runner_test::Ran;

class RunnerFrame : public runner_test::RunnerTest {
protected:
    RunnerFrame() {
        settings.agent.ask_limit = 300ms;
        settings.agent.ask_limit_long = 600ms;
        settings.agent.ask_limit_update = 600ms;
    }
};

TEST_F(RunnerFrame, UpdateTellsWhatTheAgentAnswered) {
    strell_core::daemon::status::StatusSnapshot snapshot = strell_core::daemon::default_status_snapshot(true);
    const struct Case {
        const char* what;
        bool check;
        ipc::Reply reply;
        int code;
        std::string out, err;  // err: a prefix
    } cases[] = {
        {"check taken", true, ipc::reply::Ok{}, 0, "update check triggered; see tarnwick status\n", ""},
        {"apply taken", false, ipc::reply::Ok{}, 0,
         "update apply triggered; the daemon restarts itself if one is available\n", ""},
        {"refused", true, ipc::reply::Err{"x"}, 1, "", "error: x\n"},
        // What came of it, once the agent knows.
        {"check answered", true, ipc::reply::Done{"update available: 2.6.0; `tarnwick update` applies it"}, 0,
         "update available: 2.6.0; `tarnwick update` applies it\n", ""},
        {"apply answered", false, ipc::reply::Done{"update to 2.6.0 staged; restarting to apply"}, 0,
         "update to 2.6.0 staged; restarting to apply\n", ""},
        {"apply refused", false, ipc::reply::Err{"update to 2.6.0 was rolled back on this device; not reapplying"}, 1,
         "", "error: update to 2.6.0 was rolled back on this device; not reapplying\n"},
        {"another kind of reply", false, ipc::reply::Status{snapshot}, 1, "",
         "error: unexpected reply from the agent: Status\n"},
    };
    for (const auto& c : cases) {
        AgentStandIn agent(AgentStandIn::always(c.reply));
        const Ran ran = run(command::Update{c.check});
        EXPECT_EQ(ran.code, c.code) << c.what;
        EXPECT_EQ(ran.out, c.out) << c.what;
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.err.empty(), c.err.empty()) << c.what << ": " << ran.err;
        // Whether the agent answers at all, then the update.
        const auto asked = agent.requests();
        ASSERT_EQ(asked.size(), 2u) << c.what;
        EXPECT_EQ(asked[0], ipc::Request(ipc::request::Ping{}));
        const ipc::Request update =
            c.check ? ipc::Request(ipc::request::UpdateNow{}) : ipc::Request(ipc::request::UpdateApply{});
        EXPECT_EQ(asked[1], update);
    }
}

// No agent runs while an update on trial has failed a start: it may be what
// keeps the agent from running, and the command names the way back, which
// puts the program on trial aside and starts the installed one. A trial
// that hasn't failed (its start ended in order) is nothing to advise on.
TEST_F(RunnerFrame, AFailedTrialWithoutAnAgentNamesTheWayBack) {
    const fs::path root = dir.path();
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), root / "tarnwick");
    strell_test_support::write_text(root / "tarnwick-trial", "#!/bin/sh\nexit 1\n");
    namespace update = strell_core::update;
    ASSERT_TRUE(update::write_update_record(root, {"2.5.3", "2.6.0", update::UpdatePhase::pending, 0}));
    EXPECT_EQ(run(command::Status{}).err, "");

    ASSERT_TRUE(update::write_update_record(root, {"2.5.3", "2.6.0", update::UpdatePhase::pending, 1}));
    const std::string note =
        "note: the update to 2.6.0 hasn't confirmed and no agent runs; `tarnwick update --roll-back` puts 2.5.3 back\n";
    const Ran asked = run(command::Update{false});
    EXPECT_EQ(asked.code, 1);
    EXPECT_EQ(asked.err.rfind(note, 0), 0u) << asked.err;
    const Ran shown = run(command::Status{});
    EXPECT_EQ(shown.err, note);

    const Ran back = run(command::Update{false, true});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, "rolled back to 2.5.3; the agent starts again\n");
    // The person's choice, not a failure.
    const auto record = update::read_update_record(root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, update::UpdatePhase::rolled_back);
    EXPECT_TRUE(record->by_choice);
    EXPECT_FALSE(fs::exists(root / "tarnwick-trial"));
    EXPECT_TRUE(strell_test_support::eventually([&] { return fs::exists(root / "calls.txt"); }, 60s));
    EXPECT_EQ(strell_test_support::read_text(root / "calls.txt"), root.string() + "\trun\n");
    EXPECT_EQ(run(command::Status{}).err, "");

    const Ran nothing = run(command::Update{false, true});
    EXPECT_EQ(nothing.code, 1);
    EXPECT_EQ(nothing.err, "error: no update waits to be confirmed here, so there is nothing to roll back\n");
}

// An update asked for while another is on trial waits for it, and says so first.
TEST_F(RunnerFrame, AnUpdateAskedForDuringATrialSaysItWaits) {
    const fs::path root = dir.path();
    namespace update = strell_core::update;
    ASSERT_TRUE(update::write_update_record(root, {"2.5.2", "2.5.3", update::UpdatePhase::pending, 1}));
    strell_test_support::write_text(root / "tarnwick-trial", "new program");
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Done{"update to 2.6.0 staged; restarting to apply"}));
    const Ran ran = run(command::Update{false});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "the update to 2.5.3 is on trial; a new update waits until it has confirmed\n"
                       "update to 2.6.0 staged; restarting to apply\n");
    // A check stages nothing, so it waits for nothing.
    EXPECT_EQ(run(command::Update{true}).out.find("on trial"), std::string::npos);
}

// An update's answer is waited for longer than other requests, but only
// from an agent that answers at all: a hung one is given up at the ordinary
// limit.
TEST_F(RunnerFrame, AnUpdateIsWaitedForLongerOnlyByAnAgentThatAnswers) {
    settings.agent.ask_limit_update = strell_test_support::patience(5s);
    {
        AgentStandIn agent([](const ipc::Request& r) -> std::optional<ipc::Reply> {
            if (std::holds_alternative<ipc::request::Ping>(r)) return ipc::reply::Ok{};
            std::this_thread::sleep_for(700ms);
            return ipc::reply::Done{"no update available; this is the newest version"};
        });
        const Ran ran = run(command::Update{true});
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, "no update available; this is the newest version\n");
    }
    AgentStandIn agent([](const ipc::Request&) { return std::optional<ipc::Reply>(); });
    const auto began = Clock::now();
    const Ran ran = run(command::Update{true});
    const auto took = Clock::now() - began;
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: agent not reachable: the agent didn't answer in time\n");
    EXPECT_GE(took, settings.agent.ask_limit);
    EXPECT_LT(took, settings.agent.ask_limit + strell_test_support::patience(2s));
    EXPECT_EQ(agent.requests(), std::vector<ipc::Request>{ipc::request::Ping{}});
}

// Against an agent that takes the pipe's connection and never answers, each
// command that waits for it says so once its wait has lasted, with what it
// waits for and for how long at most, and gives up within that: a command
// that finds the agent silent doesn't wait for it a second time.
TEST_F(RunnerFrame, EveryCommandThatWaitsForAHungAgentSaysSoAndGivesUpWithinItsLimit) {
    settings.agent.notice_after = 100ms;
    settings.agent.stop_deadline = 800ms;
    settings.agent.stop_poll = 20ms;
    AgentStandIn agent([](const ipc::Request&) { return std::optional<ipc::Reply>(); });
    const struct {
        CliCommand command;
        std::string note;
        std::chrono::milliseconds limit;
    } cases[] = {
        {command::Connect{"opencode", false, std::nullopt, std::nullopt, std::nullopt, false},
         "note: waiting for the agent to answer (at most 1 s)\n", settings.agent.ask_limit},
        {command::Disconnect{"opencode", false, std::nullopt},
         "note: waiting for the agent to take the change of the apps' settings (at most 1 s)\n",
         settings.agent.ask_limit},
        {command::Update{true}, "note: waiting for the agent to answer (at most 1 s)\n", settings.agent.ask_limit},
        {command::Update{false}, "note: waiting for the agent to answer (at most 1 s)\n", settings.agent.ask_limit},
        {command::Service{ServiceSubcommand::Stop}, "note: waiting for the agent to stop (at most 1 s)\n",
         settings.agent.stop_deadline},
        {command::Reset{false, false}, "note: waiting for the agent to stop (at most 1 s)\n",
         settings.agent.stop_deadline},
    };
    for (const auto& c : cases) {
        const auto began = Clock::now();
        const Ran ran = run(c.command);
        const auto took = Clock::now() - began;
        SCOPED_TRACE(std::string(command_name(c.command)) + "\n" + ran.err);
        const auto at = ran.err.find(c.note);
        EXPECT_NE(at, std::string::npos);
        // Said once, and of nothing else.
        EXPECT_EQ(ran.err.find("note: waiting", at + 1), std::string::npos);
        EXPECT_LT(took, c.limit + strell_test_support::patience(2s));
    }
}

TEST_F(RunnerFrame, WithNoAgentUpdateSaysSoAsEveryCommandDoes) {
    const Ran ran = run(command::Update{false});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: Tarnwick Strell isn't running; start it with `tarnwick service install`\n");
}

TEST_F(RunnerFrame, RunNeverBelongsToTheRunner) {
    const Ran unreachable = run(command::Run{});
    EXPECT_EQ(unreachable.code, 101);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_EQ(unreachable.err, "internal error: entered unreachable code: handled in main\n");
    EXPECT_EQ(command_name(command::FinishDisconnects{}), "finish-disconnects");
}

TEST(ProgramInvocation, NamesTheCommandOrTheDeveloperInvocation) {
    {
        ScopedEnv unset{"TARNWICK_DEV_INVOCATION", std::nullopt};
        EXPECT_EQ(tarnwick::console::program_invocation("status"), "tarnwick status");
        EXPECT_EQ(tarnwick::console::program_invocation("service start"), "tarnwick service start");
        EXPECT_FALSE(tarnwick::console::developer_build());
    }
    {
        ScopedEnv empty{"TARNWICK_DEV_INVOCATION", ""};
        EXPECT_EQ(tarnwick::console::program_invocation("status"), "tarnwick status");
    }
    ScopedEnv dev{"TARNWICK_DEV_INVOCATION", "scripts/run"};
    EXPECT_EQ(tarnwick::console::program_invocation("status"), "scripts/run status");
    EXPECT_TRUE(tarnwick::console::developer_build());
}

TEST_F(RunnerFrame, TheUpdateHintNamesTheDeveloperInvocationInADeveloperBuild) {
    ScopedEnv dev{"TARNWICK_DEV_INVOCATION", "scripts/run"};
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Ok{}));
    const Ran ran = run(command::Update{true});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "update check triggered; see scripts/run status\n");
}

}  // namespace
