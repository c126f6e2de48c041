// The connected coding apps at the agent's stop, through the real program:
// OpenCode connected by its integration in a private home is taken off and
// remembered, and a disconnect that waits for a running Claude Desktop is
// left to a program of its own (a stand-in `tarnwick` in the data root).

#include "tests/integration/agent_harness.hpp"

#include "core/connect/opencode.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/named_process.hpp"

namespace {

using namespace agent_harness;
namespace connect = strell_core::connect;
namespace state = strell_core::state;

constexpr std::string_view kOpenCodeBeforeConnecting = "{\n  \"theme\": \"opencode\"\n}\n";

class ConnectedAppsAtTheStop : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    fs::path home = dir / "home";
    fs::path connect_dir = strell_core::paths::connect_state_dir(root);
    fs::path opencode_file = home / ".config" / "opencode" / "opencode.json";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", std::string()};

    std::string agent_log() const { return slurp(root / "logs" / "agent.log"); }
};

TEST_F(ConnectedAppsAtTheStop, AppsAreUntickedAndAWaitingDisconnectGetsAProgramOfItsOwn) {
    strell_test_support::write_text(opencode_file, kOpenCodeBeforeConnecting);
    connect::ServingModel qwen;
    qwen.name = "qwen";
    qwen.context_window = 131072;
    ASSERT_TRUE(connect::opencode_integration().connect(connect_dir, {{qwen}, "http://127.0.0.1:8100"}, {}));
    ASSERT_NE(slurp(opencode_file), kOpenCodeBeforeConnecting);
    // Claude Desktop runs, so its disconnect waits.
    const strell_test_support::NamedProcess desktop(dir / "opt", "claude");
    state::Pending disconnect = connect::new_part_change("claude", "desktop", state::PendingDisconnect{});
    ASSERT_TRUE(connect::save_pending_changes(connect_dir, std::vector{disconnect}));

    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    const fs::path started_with = dir / "finish.args";
    strell_test_support::write_script(root / "tarnwick", "printf '%s|%s\\n' \"$*\" \"$TARNWICK_ROOT\" > '" +
                                                             started_with.string() + "'\n");
    const pid_t pid = static_cast<pid_t>(agent->pid());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(*agent, kAgentStart), std::optional<int>(0)) << slurp(out);
    agent.reset();

    EXPECT_EQ(slurp(opencode_file), kOpenCodeBeforeConnecting);
    const auto paused = connect::load_paused(connect_dir);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].tool, "opencode");
    const std::string log = agent_log();
    const auto unticked = log.find("unticked until Strell serves again");
    ASSERT_NE(unticked, std::string::npos) << log;
    EXPECT_NE(log.substr(unticked, log.find('\n', unticked) - unticked).find("opencode"), std::string::npos) << log;
    EXPECT_NE(log.find("waiting for open apps to close, to put them back"), std::string::npos) << log;
    EXPECT_EQ(log.find("connected apps not all unticked in time"), std::string::npos) << log;

    ASSERT_TRUE(strell_test_support::eventually([&] { return !slurp(started_with).empty(); }, 30s));
    const std::string args = slurp(started_with);
    const auto bar = args.find('|');
    ASSERT_NE(bar, std::string::npos) << args;
    EXPECT_EQ(args.substr(0, bar), "finish-disconnects --after " + std::to_string(pid));
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(args.substr(bar + 1, args.size() - bar - 2), root, ec)) << args;
    EXPECT_EQ(connect::load_pending_changes(connect_dir).size(), 1u) << "the disconnect still waits";
}

}  // namespace
