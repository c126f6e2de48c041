// connect, disconnect and finish-disconnects with the real program, over a
// home of the test's own with stand-in coding tools on its PATH: without an
// agent, and beside a running `tarnwick run`.

#include <gtest/gtest.h>

#include "core/connect/app_change.hpp"
#include "core/connect/change.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/pending.hpp"
#include "core/paths.hpp"
#include "core/state/records.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/fake_tools.hpp"

namespace {

using namespace agent_harness;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;
namespace cn = strell_core::connect;

constexpr std::string_view kUsersOpenCode = "{\n  \"theme\":   \"system\"\n}\n";

class ConnectCommandsRun : public ConsoleRun {
protected:
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    fs::path opencode_file = home / ".config" / "opencode" / "opencode.json";
    fs::path connect_dir = strell_core::paths::connect_state_dir(root);
    // The same home for the connects this process makes itself.
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
    ScopedEnv path_env{"PATH", bin.string()};

    void SetUp() override {
        ConsoleRun::SetUp();
        strell_test_support::fake_tool(bin, "opencode", "opencode 2.1.0");
        write_text(opencode_file, kUsersOpenCode);
    }
    Ran command(std::vector<std::string> words) {
        platform::Command cmd = command_of(std::move(words));
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
        cmd.env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
        cmd.env["CODEX_HOME"] = std::nullopt;
        cmd.env["PATH"] = bin.string();
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        return run_to_end(std::move(cmd));
    }
    // OpenCode connected to "qwen" through the journal, as a connect does it.
    void connect_opencode() {
        cn::ServingModel qwen;
        qwen.name = "qwen";
        auto connected = cn::connect_from_cli(cn::opencode_integration(), connect_dir,
                                              cn::ServingNow{{qwen}, "http://127.0.0.1:8123"}, {});
        ASSERT_TRUE(connected) << connected.error().to_string();
        (void)cn::take_app_changes(connect_dir);
    }
};

TEST_F(ConnectCommandsRun, WithoutAnAgentTheCommandsWorkOnTheFilesAlone) {
    Ran ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "No apps are connected. Connect one with `tarnwick connect <app>` (opencode, claude, codex).\n");

    ran = command({"connect", "opencode", "--print", "--model", "m"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("note: connecting changes ~/.config/opencode/opencode.json\n")) << ran.err;
    EXPECT_NE(ran.out.find("http://127.0.0.1:" + std::to_string(serve_port) + "/v1"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("}\n") && !ran.out.ends_with("\n\n")) << ran.out;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    EXPECT_FALSE(fs::exists(connect_dir));

    connect_opencode();
    ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("opencode         ")) << ran.out;
    EXPECT_TRUE(ran.out.ends_with(" (agent not running)  ~/.config/opencode/opencode.json\n")) << ran.out;

    // A disconnect of an open OpenCode waits until it has closed; the
    // finishing run then puts it back and ends, leaving its lock file.
    ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("opencode", strell_core::state::PendingDisconnect{})));
    ran = command({"finish-disconnects"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    EXPECT_TRUE(fs::exists(connect_dir / "finish-disconnects.lock"));

    connect_opencode();
    ran = command({"disconnect", "--all"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    ran = command({"disconnect", "--all"});
    EXPECT_EQ(ran.out, "No apps are connected.\n");
}

TEST_F(ConnectCommandsRun, BesideARunningAgent) {
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(dir / "agent.out");

    Ran ran = command({"connect", "claude", "--context", "8192"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "error: claude takes no --context\n");

    // What the rows then say of the models is the agent's to know.
    connect_opencode();
    ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out, "");
    EXPECT_EQ(ran.out.find("agent not running"), std::string::npos) << ran.out;

    // The agent answers, so the waiting disconnect is left to it at once.
    ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("opencode", strell_core::state::PendingDisconnect{})));
    ran = command({"finish-disconnects"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");

    ran = command({"disconnect", "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
}

}  // namespace
