// The connected coding apps through the real program: OpenCode connected in
// a private home follows what the agent serves (taken off while nothing
// serves, pointed back once a model serves again), and at the agent's stop
// it is taken off and remembered, while a disconnect that waits for a
// running Claude Desktop is left to a program of its own (a stand-in
// `tarnwick` in the data root).

#include "tests/integration/engine_harness.hpp"

#include "core/connect/opencode.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/named_process.hpp"

using strell_test_support::hold_connect_lock;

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

};

TEST_F(ConnectedAppsAtTheStop, AppsAreUntickedAndAWaitingDisconnectGetsAProgramOfItsOwn) {
    strell_test_support::write_text(opencode_file, kOpenCodeBeforeConnecting);
    connect::ServingModel qwen;
    qwen.name = "qwen";
    qwen.context_window = 131072;
    ASSERT_TRUE(connect::opencode_integration().connect(hold_connect_lock(connect_dir), connect_dir,
                                                        {{qwen}, "http://127.0.0.1:8100"}, {}));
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
    // Taken off at the stop, or already on the first round, as nothing serves.
    const auto unticked = log.find("unticked until ");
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

// OpenCode and Codex connected with `tarnwick connect` beside an agent that
// serves a stand-in model, with the CLI's models commands changing what
// serves.
class ConnectedAppsFollowServing : public EngineRun {
protected:
    fs::path out = dir / "agent.out";
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    fs::path connect_dir = strell_core::paths::connect_state_dir(root);
    fs::path opencode_file = home / ".config" / "opencode" / "opencode.json";
    fs::path codex_file = home / ".codex" / "config.toml";
    strell_test_support::FakeCodex codex{bin / "codex", dir / "codex-state"};

    void SetUp() override {
        EngineRun::SetUp();
        strell_test_support::fake_tool(bin, "opencode", "opencode 2.1.0");
        codex.prints(strell_test_support::kBundledCodexCatalog);
        strell_test_support::write_text(opencode_file, kOpenCodeBeforeConnecting);
        strell_test_support::write_text(codex_file, strell_test_support::kUsersCodexConfig);
        for (auto& [name, value] : tool_env()) extra_env.emplace_back(name, value);
    }
    std::vector<std::pair<std::string, std::string>> tool_env() const {
        return {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_DATA_HOME", (home / ".local/share").string()},
                {"CODEX_HOME", ""},
                {"PATH", bin.string() + ":/usr/bin:/bin"}};
    }
    Ran command(std::vector<std::string> words) {
        platform::Command cmd = console_command(root, std::move(words));
        for (auto& [name, value] : tool_env()) cmd.env[name] = value;
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        return run_to_end(std::move(cmd));
    }
    // Both apps' files as they are now.
    std::pair<std::string, std::string> files() const { return {slurp(opencode_file), slurp(codex_file)}; }
};

TEST_F(ConnectedAppsFollowServing, AppsAreTakenOffWhileNothingServesAndPointedBackOnceAModelServesAgain) {
    publish_stand_ins();
    desire_models({{"m", true}, {"n", false}});
    use_stand_in_engine();
    agent = start({"--root", root.string(), "run"}, out);
    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out);
    // The apps can be pointed at the model once the agent has published it.
    ASSERT_TRUE(eventually([&] { return command({"connect", "opencode"}).code == 0; }, 60s)) << agent_log();
    const Ran codex_connected = command({"connect", "codex"});
    ASSERT_EQ(codex_connected.code, 0) << codex_connected.out << codex_connected.err;
    const auto connected = files();
    ASSERT_NE(connected.first.find("127.0.0.1:" + std::to_string(serve_port)), std::string::npos) << connected.first;
    ASSERT_NE(connected.second.find("127.0.0.1:" + std::to_string(serve_port)), std::string::npos) << connected.second;

    // The last serving model stops: both files go back, once each.
    const Ran stopped = command({"models", "stop", "m"});
    ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
    ASSERT_TRUE(eventually([&] { return log_count("unticked until a model serves") == 2; }, 60s)) << agent_log();
    const std::string log = agent_log();
    EXPECT_NE(log.find("unticked until a model serves tool=\"opencode\""), std::string::npos) << log;
    EXPECT_NE(log.find("unticked until a model serves tool=\"codex\""), std::string::npos) << log;
    EXPECT_EQ(files(), std::make_pair(std::string(kOpenCodeBeforeConnecting),
                                      std::string(strell_test_support::kUsersCodexConfig)));
    EXPECT_EQ(connect::load_paused(connect_dir).size(), 2u);

    // Serving again points them back, once each; the file is written before
    // the app leaves the paused list.
    const Ran served = command({"models", "serve", "m"});
    ASSERT_EQ(served.code, 0) << served.out << served.err;
    ASSERT_TRUE(eventually([&] { return log_count("ticked again now Strell serves") == 2; }, 120s)) << agent_log();
    EXPECT_EQ(files(), connected);
    EXPECT_TRUE(connect::load_paused(connect_dir).empty());

    // The stop takes them off until the next run serves.
    ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
    ASSERT_EQ(wait_exit(*agent, kAgentStart), std::optional<int>(0)) << slurp(out);
    agent.reset();
    EXPECT_EQ(files(), std::make_pair(std::string(kOpenCodeBeforeConnecting),
                                      std::string(strell_test_support::kUsersCodexConfig)));
    ASSERT_EQ(connect::load_paused(connect_dir).size(), 2u);
    EXPECT_NE(agent_log().find("unticked until Strell serves again tool=\"opencode\""), std::string::npos)
        << agent_log();
    agent = start({"--root", root.string(), "run"}, out);
    ASSERT_TRUE(eventually([&] { return log_count("ticked again now Strell serves") == 4; }, 120s)) << agent_log();
    EXPECT_EQ(files(), connected);
    EXPECT_TRUE(connect::load_paused(connect_dir).empty());

    // A second model serving is added to OpenCode's list of models.
    const Ran second = command({"models", "serve", "n"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    ASSERT_TRUE(eventually([&] {
        return agent_log().find("updated a connected tool's models file=\"opencode.json\"") != std::string::npos;
    }, 120s)) << agent_log();
    EXPECT_NE(slurp(opencode_file).find("\"n\""), std::string::npos) << slurp(opencode_file);
}

}  // namespace
