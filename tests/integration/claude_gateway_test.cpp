// The running agent keeps its Claude gateway listening exactly while Claude
// Code is connected: `tarnwick connect claude` and `tarnwick disconnect
// claude` over a home of the test's own, beside a `tarnwick run` that serves
// a model with the stand-in engine; and what a request builds in the agent,
// through either gateway, stays within a few times its body.

#include <boost/json/parse.hpp>

#include "tests/integration/engine_harness.hpp"
#include "tests/support/coding_bodies.hpp"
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
    // The agent serving the stand-in engine's model, once the tools can see it.
    void start_serving_agent() {
        publish_stand_ins();
        desire_served_model();
        use_stand_in_engine();
        agent = start({"--root", root.string(), "run"}, out);
        ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out);
        // The tools see the model once the agent has published what it serves.
        ASSERT_TRUE(eventually([&] { return command({"connect", "claude", "--print"}).code == 0; }, 60s)) << agent_log();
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

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM).
std::size_t memory_of(pid_t pid, std::string_view field) {
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field) && line[field.size()] == ':') return std::stoul(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// The process's peak from now on.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

TEST_F(ClaudeGatewayRun, ListensWhileClaudeCodeIsConnected) {
    ASSERT_NO_FATAL_FAILURE(start_serving_agent());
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

// A body of many tiny values at the limit builds many times its size once
// taken apart: through every inference route of both gateways it is refused
// (413) with the agent's peak within four times the limit, and what it took
// goes back. Coding tools' bodies of the same size go on as before.
TEST_F(ClaudeGatewayRun, WhatARequestBuildsStaysWithinAFewTimesItsBody) {
    constexpr std::size_t kLimit = 8 * 1024 * 1024;
    extra_env.emplace_back("TARNWICK_MAX_REQUEST_MIB", "8");
    // Freed memory goes back at once, so that the figures are the agent's own.
    extra_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0");
    ASSERT_NO_FATAL_FAILURE(start_serving_agent());
    ASSERT_EQ(command({"connect", "claude"}).code, 0);
    ASSERT_TRUE(eventually([&] { return GatewayClient(claude_port).connected(); }, 60s)) << agent_log();
    const std::optional<pid_t> pid = child_of(static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(pid);

    struct Road {
        const char* what;
        std::uint16_t port;
        const char* path;
        strell_test_support::CodingApi api;
    };
    using strell_test_support::CodingApi;
    const Road roads[] = {
        {"chat completions", serve_port, "/v1/chat/completions", CodingApi::Chat},
        {"Responses", serve_port, "/v1/responses", CodingApi::Responses},
        {"Messages", serve_port, "/v1/messages", CodingApi::Messages},
        {"the Claude gateway", claude_port, "/v1/messages", CodingApi::Messages},
    };
    auto post = [](const Road& road, const std::string& body) {
        GatewayClient c(road.port);
        c.send("POST", road.path, {{"Content-Type", "application/json"}}, body);
        return c.read_reply(60s);
    };
    // Once each road has carried a request, what the agent holds between
    // requests has settled.
    for (const Road& road : roads) (void)post(road, R"({"model":"m","max_tokens":5,"messages":[]})");
    const std::size_t settled = memory_of(*pid, "VmRSS");
    for (const std::string_view value : {"1", "{}", "\"\"", R"({"a":1})"}) {
        const std::string body = strell_test_support::many_values(value, kLimit - 4096);
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.what) + " " + std::string(value));
            reset_peak(*pid);
            const std::size_t before = memory_of(*pid, "VmRSS");
            auto reply = post(road, body);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 413) << reply->body;
            EXPECT_NE(reply->body.find("is made of more values than Tarnwick Strell reads"), std::string::npos)
                << reply->body;
            const std::size_t peak = memory_of(*pid, "VmHWM");
            EXPECT_LE(peak - std::min(peak, before), 4 * kLimit) << peak << " over " << before;
        }
    }
    // What they took is given back (a sanitized build keeps the shadow of
    // what it gave back: a few MiB of every request's room).
    EXPECT_LE(memory_of(*pid, "VmRSS"), settled + 8 * kLimit) << "settled at " << settled;

    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        auto reply = post(road, strell_test_support::coding_tool_body(road.api, kLimit - 64 * 1024));
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->status, 413) << reply->body;
        EXPECT_NE(reply->status, 400) << reply->body;
    }
}

}  // namespace
