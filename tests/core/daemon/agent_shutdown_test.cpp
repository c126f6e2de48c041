// How an agent run ends: on Shutdown, on the session's end, on a failed pipe,
// and with a control session that never closes.

#include "tests/core/daemon/agent_fixture.hpp"

namespace agent_test {
namespace {

TEST_F(AgentLoop, AFailedControlPipeEndsTheRunWithAnError) {
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(logs.wait_for("tarnwick daemon starting"));
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);
    const int kept = break_listener(settings.pipe_path.socket);
    ASSERT_GE(kept, 0);
    const auto ending = run.wait_for(10s);
    ::close(kept);
    ASSERT_EQ(ending, std::future_status::ready) << logs.text();
    auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().to_string().rfind("the control pipe server failed: io: ", 0), 0u) << ended.error();
    EXPECT_TRUE(logs.find(Level::Error, "control socket failed")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, "a task the agent can't run without has ended; shutting down",
                              {{"task", "control pipe server"}}))
        << logs.text();
    // Ended in order all the same.
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

TEST_F(AgentLoop, DuringTheShutdownRequestsAreRefusedAtOnceAndConnectionsEndWithTheRun) {
    // A control session that never goes offline keeps the shutdown going for
    // two close limits.
    settings.open_control = [](const auto&) { return std::make_unique<StuckControl>(std::nullopt); };
    settings.control_close_limit = 1s;
    start();
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);
    PipeClient idle(settings.pipe_path.socket);
    ASSERT_TRUE(idle.connected());

    send(daemon::local::Shutdown{});
    std::optional<std::string> answer;
    for (int i = 0; i < 50; ++i) {
        PipeClient client(settings.pipe_path.socket);
        client.send("\"ConnectChanged\"\n");
        answer = client.reply(500ms);
        // Queued while the loop had not taken the Shutdown yet; never held.
        ASSERT_TRUE(answer) << "a request waited during the shutdown";
        if (*answer != "\"Ok\"\n") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, std::optional<std::string>("{\"Err\":\"channel closed\"}\n"));
    EXPECT_NE(run.wait_for(0s), std::future_status::ready) << "the shutdown ended before the test could look";
    // The status is still answered while the shutdown runs.
    PipeClient asking(settings.pipe_path.socket);
    asking.send("\"Status\"\n");
    auto shown = asking.reply(2s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("{\"Status\":", 0), 0u) << *shown;

    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // The connection that never asked ends with the run, not after its read limit.
    EXPECT_TRUE(idle.ended_within(3s));
}

// The session-end notice reaches the first agent run of a process only, so
// this runs in a process of its own.
TEST_F(AgentLoop, SessionEndNoticeShutsDownAndReleasesTheWaiter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        Capture logs{"strell_core::daemon"};
        start();
        // The first status is published once the loop watches its sources.
        for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);
        const auto begun = std::chrono::steady_clock::now();
        strell_core::platform::on_session_end(4s);
        const bool released_early = std::chrono::steady_clock::now() - begun < 3s;
        const bool ended = run.wait_for(10s) == std::future_status::ready && run.get();
        const bool logged = logs.contains(Level::Info, "the OS session is ending; shutting down");
        const bool marker_gone = !fs::exists(root / "state" / "running");
        std::fprintf(stderr, "released=%d ended=%d logged=%d marker_gone=%d\n", released_early, ended, logged,
                     marker_gone);
        std::_Exit(released_early && ended && logged && marker_gone ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "released=1 ended=1 logged=1 marker_gone=1");
}

TEST_F(AgentLoop, AClosedCommandStreamWarnsOnceAndAStuckSessionCannotHoldTheShutdown) {
    auto [tx, rx] = runtime::channel<daemon::CommandSample>(daemon::kCommandQueueCapacity);
    auto commands = std::make_shared<std::optional<daemon::CommandReceiver>>(std::move(rx));
    settings.open_control = [commands](const auto&) { return std::make_unique<StuckControl>(std::move(*commands)); };
    settings.control_close_limit = 200ms;
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(rt.block_on(tx.send(daemon::CommandSample{"[]"})));
    ASSERT_TRUE(rt.block_on(tx.send(daemon::CommandSample{R"({"id":"c1","type":"NOPE","config":{"a":1,"b":2}})"})));
    {
        auto gone = std::move(tx);
    }
    auto stream_errors = [&] {
        std::size_t n = 0;
        for (const auto& e : logs.events()) n += e.message == "command stream error";
        return n;
    };
    for (int i = 0; i < 1000 && stream_errors() == 0; ++i) std::this_thread::sleep_for(10ms);
    // A dead subscription would keep warning; a quiet source says nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stream_errors(), 1u) << logs.text();
    auto empty = logs.find_if([](const auto& e) { return e.message == "invalid command" && *e.field("cid") == "-"; });
    ASSERT_TRUE(empty) << logs.text();
    EXPECT_EQ(*empty->field("kind"), "-");
    EXPECT_EQ(*empty->field("fields"), "");
    EXPECT_EQ(empty->field("config_fields"), nullptr);
    EXPECT_TRUE(logs.contains(Level::Warn, "invalid command",
                              {{"cid", "c1"}, {"kind", "NOPE"}, {"fields", "id,type,config"}, {"config_fields", "a,b"}}))
        << logs.text();

    const auto begun = std::chrono::steady_clock::now();
    auto ended = stop();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

}  // namespace
}  // namespace agent_test
