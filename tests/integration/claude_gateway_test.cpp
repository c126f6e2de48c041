// The running agent keeps its Claude gateway listening exactly while Claude
// Code is connected: `tarnwick connect claude` and `tarnwick disconnect
// claude` over a home of the test's own, beside a `tarnwick run` that serves
// a model with the stand-in engine.

#include <boost/json/parse.hpp>

#include "tests/integration/engine_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/gateway_client.hpp"

namespace {

using namespace agent_harness;
using strell_test_support::GatewayClient;
using strell_test_support::read_text;

constexpr std::string_view kUsersClaudeSettings = "{\n  \"theme\": \"dark\",\n  \"env\": {\"EDITOR\": \"vi\"}\n}\n";

class ClaudeGatewayRun : public EngineRun {
protected:
    std::uint16_t claude_port = strell_test_support::free_tcp_port();
    fs::path out = dir / "agent.out";
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    fs::path claude_settings = home / ".claude/settings.json";

    void SetUp() override {
        EngineRun::SetUp();
        extra_env.emplace_back("TARNWICK_CLAUDE_GATEWAY_PORT", std::to_string(claude_port));
        // Claude Code with no session open.
        strell_test_support::fake_claude(bin, "[]");
        strell_test_support::write_text(claude_settings, kUsersClaudeSettings);
    }
    Ran command(std::vector<std::string> words) {
        platform::Command cmd = console_command(root, std::move(words));
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
        cmd.env["XDG_DATA_HOME"] = (home / ".local/share").string();
        cmd.env["CLAUDE_CONFIG_DIR"] = claude_settings.parent_path().string();
        cmd.env["PATH"] = bin.string();
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        cmd.env["TARNWICK_CLAUDE_GATEWAY_PORT"] = std::to_string(claude_port);
        return run_to_end(std::move(cmd));
    }
};

TEST_F(ClaudeGatewayRun, ListensWhileClaudeCodeIsConnected) {
    publish_stand_ins();
    desire_served_model();
    use_stand_in_engine();
    agent = start({"--root", root.string(), "run"}, out);
    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out);
    // The tools see the model once the agent has published what it serves.
    ASSERT_TRUE(eventually([&] { return command({"connect", "claude", "--print"}).code == 0; }, 60s)) << agent_log();
    EXPECT_FALSE(GatewayClient(claude_port).connected());

    const Ran connected = command({"connect", "claude"});
    ASSERT_EQ(connected.code, 0) << connected.out << connected.err;
    EXPECT_NE(read_text(claude_settings).find("http://127.0.0.1:" + std::to_string(claude_port)), std::string::npos)
        << read_text(claude_settings);
    // The connect tells the agent, which opens the Claude gateway.
    std::optional<strell_test_support::HttpReply> listed;
    ASSERT_TRUE(eventually([&] {
        GatewayClient c(claude_port);
        listed = c.connected() ? c.request("GET", "/v1/models") : std::nullopt;
        return listed.has_value();
    }, 60s)) << agent_log();
    EXPECT_EQ(listed->status, 200);
    const boost::json::value models = boost::json::parse(listed->body);
    ASSERT_FALSE(models.at("data").as_array().empty()) << listed->body;
    EXPECT_TRUE(models.at("first_id").as_string().starts_with("claude-")) << listed->body;
    EXPECT_NE(agent_log().find("Claude gateway started: a Claude app is connected"), std::string::npos);

    const Ran disconnected = command({"disconnect", "claude"});
    ASSERT_EQ(disconnected.code, 0) << disconnected.out << disconnected.err;
    EXPECT_EQ(read_text(claude_settings), kUsersClaudeSettings);
    EXPECT_TRUE(eventually([&] { return !GatewayClient(claude_port).connected(); }, 60s)) << agent_log();
    EXPECT_TRUE(eventually([&] {
        return agent_log().find("Claude gateway stopped: no Claude app is connected") != std::string::npos;
    }, 60s));
}

}  // namespace
