// The Claude gateway's start and stop as Claude apps connect and disconnect,
// over real loopback ports: a taken port and the hold-off after it, the
// connection cap, the upstream address, and stopping mid-stream.

#include "core/daemon/claude_gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "core/connect/journal.hpp"
#include "core/daemon/context.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/port_holder.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace claude_gateway_sync_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace connect = strell_core::connect;
namespace daemon = strell_core::daemon;
namespace runtime = strell_core::runtime;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::eventually;
using strell_test_support::Gate;
using strell_test_support::GatewayClient;
using strell_test_support::HttpStandIn;
using strell_test_support::PortHolder;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kStarted = "Claude gateway started: a Claude app is connected";
constexpr std::string_view kStopped = "Claude gateway stopped: no Claude app is connected";

connect::ServingModel serving(std::string name) {
    connect::ServingModel m;
    m.name = std::move(name);
    return m;
}

// The order of the members matters: port is picked before gateway_port exports it, and proxy
// exists before serving_port names its port. rt comes first and so is destroyed last, after ctx
// and the task in it.
struct ClaudeGatewaySync : ::testing::Test {
    runtime::Runtime rt;
    TempDir root{"claude-sync"};
    HttpStandIn proxy;
    std::uint16_t port = strell_test_support::free_tcp_port();
    ScopedEnv gateway_port{"TARNWICK_CLAUDE_GATEWAY_PORT", std::to_string(port)};
    ScopedEnv serving_port{"TARNWICK_SERVE_PORT", std::to_string(proxy.port())};
    // Moves only when a test advances it, so the 60 s hold-off passes without waiting.
    runtime::ManualClock clock;
    daemon::ClaudeGatewaySettings settings;
    daemon::DaemonContext ctx;
    Capture logs{"strell_core::serve::anthropic::gateway", "strell_core::daemon", "strell_core::facts"};

    ClaudeGatewaySync() { settings.retry_hold = 60s; }
    ~ClaudeGatewaySync() override {
        if (ctx.claude_gateway_task) ctx.claude_gateway_task->cancel();
    }
    // Reads settings afresh on each call, so a test changes them before its first sync. It returns
    // when the sync step is done, not when the gateway has bound its port.
    void sync() {
        daemon::ClaudeGatewayScope scope{rt.executor(), rt.blocking(), root.path(), settings, clock};
        rt.block_on(daemon::sync_claude_gateway(scope, ctx));
    }
    fs::path connect_dir() const { return strell_core::paths::connect_state_dir(root.path()); }
    // Claude Code pointed at the gateway, as its connect leaves it.
    void connect_claude() {
        const fs::path settings_file = root / "claude/settings.json";
        strell_test_support::write_text(settings_file, "{\n  \"env\": {}\n}\n");
        const std::vector<connect::ConfigEdit> edits = {
            {{"env", "ANTHROPIC_BASE_URL"}, boost::json::value("http://127.0.0.1:" + std::to_string(port))}};
        ASSERT_TRUE(connect::write_config_journalled(hold_connect_lock(connect_dir()), connect_dir(),
                                                     {"claude", settings_file, edits}));
    }
    // Leaves the edited settings.json as it is: with the connect directory gone, sync takes Claude
    // as disconnected.
    void disconnect_claude() { fs::remove_all(connect_dir()); }
    // No reply counts as not serving, so this can be polled while the gateway is still coming up.
    // Each call opens a connection of its own, which matters where connections are capped.
    bool serves() {
        GatewayClient client(port);
        auto reply = client.request("GET", "/v1/models");
        return reply && reply->status == 200;
    }
};

TEST_F(ClaudeGatewaySync, ATakenPortHoldsTheNextStartBack) {
    PortHolder other(port);
    connect_claude();
    sync();
    // The task is there although the port is taken: binding happens inside it, so the failure
    // shows later, in the log and in finished().
    EXPECT_TRUE(ctx.claude_gateway_task);
    ASSERT_TRUE(logs.wait_for("Claude gateway not started")) << logs.text();
    const auto events = logs.events();
    const auto at = [&](Level level, std::string_view message) {
        return std::find_if(events.begin(), events.end(), [&](const strell_core::log::Event& e) {
            return e.level == level && e.message == message;
        });
    };
    const auto started = at(Level::Info, kStarted);
    const auto failed = at(Level::Warn, "Claude gateway not started");
    ASSERT_TRUE(started != events.end() && failed != events.end()) << logs.text();
    // Both iterators point into the one copy of the events, so comparing them compares the order
    // of logging.
    EXPECT_LT(started, failed);
    EXPECT_EQ(failed->target, "strell_core::daemon");
    const std::string* error = failed->field("error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->starts_with("cannot bind the Claude gateway port " + std::to_string(port) + ": ")) << *error;
    // A sync before the task has ended would see it as running and set no hold-off.
    ASSERT_TRUE(eventually([&] { return ctx.claude_gateway_task->finished(); }));

    // The sync that notices the end starts the hold-off; none during it starts.
    sync();
    EXPECT_FALSE(ctx.claude_gateway_task);
    ASSERT_TRUE(ctx.claude_gateway_retry_at);
    EXPECT_EQ(*ctx.claude_gateway_retry_at, clock.now() + 60s);
    // One second short of the 60 s hold-off.
    clock.advance(59s);
    sync();
    EXPECT_FALSE(ctx.claude_gateway_task);
    EXPECT_EQ(logs.count(kStarted), 1u);

    other.release();
    // 59 s and 1 s make exactly 60 s, and a sync at that very moment may start again. The port is
    // released first so that this start can bind.
    clock.advance(1s);
    sync();
    EXPECT_TRUE(ctx.claude_gateway_task);
    EXPECT_FALSE(ctx.claude_gateway_retry_at);
    EXPECT_EQ(logs.count(kStarted), 2u);
    EXPECT_TRUE(eventually([&] { return serves(); }));
}

TEST_F(ClaudeGatewaySync, SyncsThatFindNothingToChangeDoNothing) {
    // Stopped and disconnected: only the hold-off goes.
    ctx.claude_gateway_retry_at = clock.now() + 10s;
    sync();
    EXPECT_FALSE(ctx.claude_gateway_retry_at);
    EXPECT_FALSE(ctx.claude_gateway_task);

    connect_claude();
    sync();
    ASSERT_TRUE(ctx.claude_gateway_task);
    ASSERT_TRUE(eventually([&] { return serves(); }));
    // Kept to tell one task from another: a restart in either of the next syncs would give a
    // different value.
    const auto ended = ctx.claude_gateway_task->ended();
    const std::size_t lines = logs.events().size();
    sync();
    sync();
    ASSERT_TRUE(ctx.claude_gateway_task);
    EXPECT_EQ(ctx.claude_gateway_task->ended(), ended) << "the same listener";
    EXPECT_EQ(logs.events().size(), lines) << logs.text();
}

TEST_F(ClaudeGatewaySync, StopsAtOnceAndLetsOpenStreamsFinish) {
    Gate last;
    // Sends the first event, then holds the stream open until the gate opens, so the disconnect
    // falls between the two events.
    proxy.on("POST", "/v1/messages", StandInReply::sse().event("{\"n\":0}").wait(last).event("{\"n\":1}"));
    ctx.served_models.send({serving("qwen")});
    connect_claude();
    sync();
    ASSERT_TRUE(eventually([&] { return serves(); }));

    GatewayClient streaming(port);
    streaming.send("POST", "/v1/messages", {{"Content-Type", "application/json"}}, R"({"model":"qwen"})");
    // The first event has to arrive before the disconnect; otherwise the test would not show an
    // open stream surviving it.
    ASSERT_TRUE(streaming.received("{\"n\":0}")) << streaming.unread();

    disconnect_claude();
    sync();
    EXPECT_FALSE(ctx.claude_gateway_task);
    EXPECT_TRUE(logs.contains(Level::Info, kStopped));
    EXPECT_TRUE(eventually([&] { return !GatewayClient(port).connected(); })) << "the listening socket is closed";

    last.open();
    auto finished = streaming.read_reply();
    ASSERT_TRUE(finished);
    EXPECT_NE(finished->body.find("{\"n\":1}"), std::string::npos);
}

TEST_F(ClaudeGatewaySync, AtTheCapIdleConnectionsMakeRoomAndBusyOnesRefuse) {
    // Set before the sync that starts the gateway. Two connections then fill it.
    settings.max_connections = 2;
    Gate answer;
    // Sends no byte until the gate opens, which keeps a connection busy. The length of 18 is the
    // exact size of the body and has to change with it.
    proxy.on("POST", "/v1/messages",
             StandInReply::nothing().wait(answer).raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                      "Content-Length: 18\r\n\r\n{\"type\":\"message\"}"));
    ctx.served_models.send({serving("qwen")});
    connect_claude();
    sync();
    // Waits for the log line instead of polling with serves(), whose own connections would count
    // towards the cap of two.
    ASSERT_TRUE(logs.wait_for("Claude gateway bound")) << logs.text();

    std::vector<GatewayClient> idle;
    idle.emplace_back(port);
    idle.emplace_back(port);
    for (GatewayClient& c : idle) ASSERT_TRUE(c.request("GET", "/v1/models"));
    // The slot of one of them. Each counts as idle once its reply's write
    // has ended on the agent's side, which a busy machine may take a moment
    // past the reply's arrival here; until then the new one is refused.
    EXPECT_TRUE(eventually([&] { return serves(); }));
    // Adds the two answers as 0 or 1, so exactly one idle connection was closed for the newcomer
    // and the other kept.
    EXPECT_TRUE(eventually([&] { return idle[0].closed_by_server(2ms) + idle[1].closed_by_server(2ms) == 1; }));

    std::vector<GatewayClient> busy;
    for (std::size_t i = 0; i < 2; ++i) {
        busy.emplace_back(port);
        busy.back().send("POST", "/v1/messages", {{"Content-Type", "application/json"}}, R"({"model":"x"})");
        ASSERT_TRUE(proxy.wait_for_requests(i + 1)) << i;
    }
    GatewayClient third(port);
    // Both slots are busy and neither may be taken, so the newcomer is closed instead.
    EXPECT_TRUE(third.closed_by_server());
    EXPECT_TRUE(logs.wait_for("Claude gateway connection refused: too many open"));
    EXPECT_TRUE(logs.contains(Level::Debug, "Claude gateway connection refused: too many open"));

    answer.open();
    for (GatewayClient& c : busy) {
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    // Once answered, the two connections are idle and can make room again.
    EXPECT_TRUE(eventually([&] { return serves(); }));
}

TEST_F(ClaudeGatewaySync, ForwardsToLoopbackWhateverTheServingHost) {
    ScopedEnv host{"TARNWICK_SERVE_HOST", "192.0.2.7"};
    proxy.on("POST", "/v1/messages", StandInReply::json(R"({"type":"message"})"));
    ctx.served_models.send({serving("qwen")});
    connect_claude();
    sync();
    ASSERT_TRUE(eventually([&] { return serves(); }));
    GatewayClient client(port);
    auto reply = client.request("POST", "/v1/messages", {{"Content-Type", "application/json"}}, R"({"model":"x"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].body, R"({"model":"qwen"})");
}

TEST_F(ClaudeGatewaySync, AnInvalidPortOverrideGivesTheDefault) {
    // Overrides the fixture's port for this test. The value begins with digits, so it also shows
    // that it is turned down whole and not read as 81.
    ScopedEnv bad{"TARNWICK_CLAUDE_GATEWAY_PORT", "81a0"};
    connect_claude();
    sync();
    EXPECT_TRUE(logs.wait_for("invalid port override, using default"));
    // Bound on 8120, or refused it because something here holds it.
    ASSERT_TRUE(logs.wait_until([](const strell_core::log::Event& e) {
        const std::string* port = e.field("port");
        const std::string* error = e.field("error");
        return (e.message == "Claude gateway bound" && port && *port == "8120") ||
               (e.message == "Claude gateway not started" && error &&
                error->starts_with("cannot bind the Claude gateway port 8120: "));
    })) << logs.text();
}

}  // namespace claude_gateway_sync_test
