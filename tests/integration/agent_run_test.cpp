// Starts the real binary as `tarnwick --root R run` and talks to it as the
// command line and a second start would.

#include "tests/integration/agent_harness.hpp"

#include "core/daemon/api/status_cell.hpp"
#include "tests/support/patience.hpp"

namespace {

using namespace agent_harness;

TEST_F(AgentRun, SupervisesAChildThatServesThePipeAndRefusesASecondAgent) {
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    auto status = wait_for_status(kAgentStart);
    ASSERT_TRUE(status) << slurp(dir / "agent.out");
    EXPECT_EQ(status->rfind("{\"Status\":{", 0), 0u) << *status;
    EXPECT_NE(status->find("\"edition\":\"headless\""), std::string::npos);

    // The child carries the supervised mark and the absolute root.
    auto child = child_of(static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(child);
    std::string environ = slurp("/proc/" + std::to_string(*child) + "/environ");
    EXPECT_NE(environ.find(std::string("TARNWICK_SUPERVISED=1") + '\0'), std::string::npos);
    EXPECT_NE(environ.find("TARNWICK_ROOT=" + root.string() + '\0'), std::string::npos);
    for (const char* folder : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    // Neither the supervisor nor the agent loads the window toolkit.
    for (const pid_t pid : {static_cast<pid_t>(agent->pid()), *child}) {
        const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
        for (const char* library : {"libgtk-3", "libwebkit2gtk"})
            EXPECT_EQ(maps.find(library), std::string::npos) << library << " in " << pid;
    }

    // A second start is refused within the probe window.
    auto begun = std::chrono::steady_clock::now();
    auto second = start({"--root", root.string(), "run"}, dir / "second.out");
    auto exit = second.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1);
    // The probe window is a few seconds; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(20s));
    EXPECT_NE(slurp(dir / "second.out").find("error: Tarnwick Strell is already running on this computer"), std::string::npos)
        << slurp(dir / "second.out");

    // Killing the child makes the supervisor start a new one.
    ::kill(*child, SIGKILL);
    const strell_test_support::Deadline deadline(30s);
    std::optional<pid_t> next;
    while (!deadline.passed()) {
        next = child_of(static_cast<pid_t>(agent->pid()));
        if (next && *next != *child && wait_for_status(1s)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *child);
    EXPECT_TRUE(wait_for_status(5s));

    // A terminate signal ends the agent normally, and with it the supervisor.
    ::kill(*next, SIGTERM);
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << slurp(dir / "agent.out");
    agent.reset();
    EXPECT_NE(slurp(root / "logs" / "agent.log").find("agent exited unexpectedly"), std::string::npos);
}

// A terminate or hang-up that reaches the supervisor alone (a service
// manager, `kill PID`) or the whole process group (a session's end) ends the
// agent in order and `run` with 0. The binary leads a group of its own here.
TEST_F(AgentRun, AStopSignalToTheSupervisorOrItsGroupEndsTheRunInOrder) {
    const struct Case {
        int signal;
        bool group;
        const char* line;
    } cases[] = {{SIGTERM, false, "terminate received; shutting down"},
                 {SIGHUP, false, "hangup received; shutting down"},
                 {SIGTERM, true, "terminate received; shutting down"},
                 {SIGHUP, true, "hangup received; shutting down"}};
    const fs::path log = root / "logs" / "agent.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.group ? " to the group" : " to the supervisor"));
        fs::remove(log);
        agent = start({"--root", root.string(), "run"}, dir / "agent.out");
        ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(dir / "agent.out");
        const auto supervisor = static_cast<pid_t>(agent->pid());
        auto child = child_of(supervisor);
        ASSERT_TRUE(child);
        ::kill(c.group ? -supervisor : supervisor, c.signal);
        EXPECT_EQ(wait_exit(*agent, 20s), std::optional<int>(0)) << slurp(dir / "agent.out");
        agent.reset();
        EXPECT_NE(slurp(log).find(c.line), std::string::npos) << slurp(log);
        EXPECT_FALSE(fs::exists(root / "state" / "running"));
        // Waited for, not left behind.
        EXPECT_NE(::kill(*child, 0), 0);
    }
}

TEST(Cli, VersionHelpAndRefusals) {
    TempDir dir{"cli"};
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output_starts;
    };
    const Case cases[] = {
        {{"--version"}, 0, "tarnwick " + std::string(strell_core::daemon::agent_version()) + "\n"},
        {{"--help"}, 0, "Tarnwick Strell device agent"},
        {{"connect", "claude", "--context", "8192"}, 1, "error: claude takes no --context\n"},
        {{"frobnicate"}, 2, "error: unrecognized subcommand 'frobnicate'"},
        {{"--root"}, 2, "error: a value is required for '--root <PATH>'"},
    };
    for (const auto& c : cases) {
        fs::path out = dir / "out.txt";
        fs::remove(out);
        platform::Command cmd(TARNWICK_BINARY, c.args);
        cmd.env["TARNWICK_ROOT"] = (dir / "root").string();
        cmd.env["XDG_RUNTIME_DIR"] = dir.path().string();
        cmd.stdout_stream = platform::Stdio::append_to(out);
        cmd.stderr_stream = platform::Stdio::append_to(out);
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child);
        auto exit = child->wait();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, c.code) << c.args[0];
        EXPECT_EQ(slurp(out).rfind(c.output_starts, 0), 0u) << c.args[0] << ": " << slurp(out);
    }
}

}  // namespace
