// The console commands as a shell runs them: which stream each line goes to,
// and the exit code, with no agent, with a stand-in agent on the pipe, and
// with a standard output that can't be written.

#include "tests/integration/agent_harness.hpp"

#include <atomic>

#include "tests/support/agent_stand_in.hpp"

namespace {

using namespace agent_harness;
namespace ipc = strell_core::daemon::ipc;
using strell_test_support::AgentStandIn;

using ConsoleCommands = ConsoleRun;

TEST_F(ConsoleCommands, WithNoAgentUpdateFailsOnStandardErrorOnly) {
    const Ran ran = run({"update"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: Tarnwick Strell isn't running; start it with `tarnwick service install`\n");
}

TEST_F(ConsoleCommands, RegisterWithoutAKeyShowsItsUsageOnStandardError) {
    const Ran ran = run({"register"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              "usage: tarnwick register --registration-key <KEY> [--device-name <n>]  |  --fleet-key <KEY|file:path>\n"
              "keys may also come from TARNWICK_REGISTRATION_KEY / TARNWICK_FLEET_KEY in the environment\n");
}

TEST_F(ConsoleCommands, AnAnsweringAgentConfirmsOnStandardOutput) {
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Ok{}));
    const Ran ran = run({"update", "--check"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "update check triggered; see tarnwick status\n");
    EXPECT_EQ(ran.err, "");
}

TEST_F(ConsoleCommands, AParseErrorEndsBeforeAnythingIsAskedOrWritten) {
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Ok{}));
    const Ran ran = run({"update", "--check", "--check"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.rfind("error: the argument '--check' cannot be used multiple times\n\nUsage: tarnwick update", 0),
              0u)
        << ran.err;
    EXPECT_TRUE(agent.requests().empty());
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ConsoleCommands, ALineThatCannotBeWrittenEndsTheProcess) {
    // The agent answers only once the test has closed its end of the pipe.
    std::atomic<bool> reader_gone{false};
    AgentStandIn agent([&](const ipc::Request&) {
        while (!reader_gone) std::this_thread::sleep_for(5ms);
        return std::optional<ipc::Reply>(ipc::reply::Ok{});
    });

    platform::Command cmd = command_of({"update", "--check"});
    cmd.stdout_stream = platform::Stdio::pipe();
    cmd.stderr_stream = platform::Stdio::append_to(dir / "err-pipe");
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child);
    child->take_stdout().reset();
    reader_gone = true;
    // Its reader gone, as after `| head -1`: quietly, by the signal a shell
    // expects of such a writer.
    const auto closed = child->wait();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->signal, SIGPIPE);
    EXPECT_EQ(closed->code_or_signal(), 141u);
    EXPECT_EQ(slurp(dir / "err-pipe"), "");
    // Whether the agent answers at all, then the check.
    const auto asked = agent.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], ipc::Request(ipc::request::UpdateNow{}));

    const Ran full = run({"update", "--check"}, platform::Stdio::append_to("/dev/full"));
    EXPECT_EQ(full.code, 101);
    EXPECT_EQ(full.err, "failed printing to stdout: No space left on device\n");

    const Ran help = run({"--help"}, platform::Stdio::append_to("/dev/full"));
    EXPECT_EQ(help.code, 101);
    EXPECT_EQ(help.err, "failed printing to stdout: No space left on device\n");
}

}  // namespace
