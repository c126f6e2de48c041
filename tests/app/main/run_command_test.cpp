// The runner frame in this process, against a stand-in agent on the pipe:
// what each outcome prints where, and the exit code it ends with.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "app/console/console.hpp"
#include "app/main/run_command.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/app/main/runner_fixture.hpp"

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
        const auto asked = agent.requests();
        ASSERT_EQ(asked.size(), 1u) << c.what;
        EXPECT_EQ(asked[0], c.check ? ipc::Request(ipc::request::UpdateNow{}) : ipc::Request(ipc::request::UpdateApply{}));
    }
}

TEST_F(RunnerFrame, AnAgentThatNeverAnswersIsGivenUpAtTheLimit) {
    AgentStandIn agent([](const ipc::Request&) { return std::optional<ipc::Reply>(); });
    const auto began = Clock::now();
    const Ran ran = run(command::Update{true});
    const auto took = Clock::now() - began;
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: agent not reachable: the agent didn't answer in time\n");
    EXPECT_GE(took, settings.agent.ask_limit);
    EXPECT_LT(took, settings.agent.ask_limit + 5s);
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
