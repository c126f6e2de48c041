// The agent run's session with Control: online and offline reports, command
// results, the liveness step and the reopening, Reload with new routes, and
// Control's catalogue asked for display names.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <thread>

#include "tests/support/gateway_client.hpp"
#include "tests/support/patience.hpp"

namespace agent_loop {
namespace {

// Compared as plain text with what the run puts, so key order and the missing spaces matter. The
// version comes from the same function the agent has, which keeps the tests valid across releases.
std::string online_record() { return std::string(R"({"status":"online","agent_version":")") + std::string(daemon::agent_version()) + "\"}"; }
std::string offline_record() { return std::string(R"({"status":"offline","agent_version":")") + std::string(daemon::agent_version()) + "\"}"; }

TEST_F(AgentLoop, AnEnrolledStartComesOnlineAndEveryCommandGetsAResult) {
    state::Session session = session_for("d1");
    // The id placeholder stands twice to show that each one is filled in: command c10 is answered
    // on org/r/c10/again/c10.
    session.routes.command_result = "org/r/{cid}/again/{cid}";
    // Control's catalogue is asked for the models' names: nobody listens there.
    session.identity.api_url = "http://127.0.0.1:9";
    // Session and desired state must be on disk before start(), since the run reads them as it
    // comes up.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session));
    state::DesiredState desired;
    // Deliberately not in sorted order. The model reports must follow the stored order, p2 before
    // p1.
    desired.pipelines = {language_model("p2"), language_model("p1")};
    ASSERT_TRUE(state::save_desired_state(desired, root));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    start();

    // The report for p1 is the last of the three expected, so once it is in, the other two are as
    // well.
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/models/p1/status", 1));
    const auto first = control_sessions.log->all_puts();
    ASSERT_GE(first.size(), 3u);
    const std::vector<FakeControlLink::Put> online = {
        {"vexel/devices/d1/status", online_record()},
        {"vexel/devices/d1/models/p2/status", R"({"installed":false,"running":false,"serving":false})"},
        {"vexel/devices/d1/models/p1/status", R"({"installed":false,"running":false,"serving":false})"},
    };
    // Only the first three puts are compared, because others may already have followed them.
    EXPECT_EQ(std::vector<FakeControlLink::Put>(first.begin(), first.begin() + 3), online);
    EXPECT_TRUE(eventually([](const auto& s) { return s.transport_connected; }));

    daemon::CommandSender inbox = control_sessions.inbox();
    // An unknown type with an id, the same without one, and a valid command. The middle one has no
    // id to fill into a result key, so nothing is asserted for it; the last shows that the stream
    // goes on after bad input.
    const char* commands[] = {R"({"id":"c9","type":"NOPE"})", R"({"type":"NOPE"})", R"({"id":"c10","type":"STATUS"})"};
    for (const char* c : commands) {
        daemon::CommandSample sample{c};
        ASSERT_TRUE(rt.block_on(inbox.send(std::move(sample))));
    }
    // Sent last, so its result also tells that the failed answer to c9 checked next has gone out.
    ASSERT_TRUE(control_sessions.wait_for_puts("org/r/c10/again/c10", 1));
    EXPECT_EQ(control_sessions.puts_on("org/r/c9/again/c9"),
              (std::vector<FakeControlLink::Put>{
                  {"org/r/c9/again/c9", R"({"status":"failed","output":"Invalid command payload"})"}}));
    EXPECT_EQ(control_sessions.puts_on("org/r/c10/again/c10")[0].payload,
              R"({"status":"completed","output":"status reported"})");

    auto ended = stop();
    EXPECT_TRUE(ended);
    // Offline goes out before the session is closed.
    const auto events = control_sessions.log->all_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "put vexel/devices/d1/status");
    EXPECT_EQ(events.back(), "close");
    // The event list holds only keys, so the payload is looked at separately to tell the offline
    // report from an online one.
    EXPECT_EQ(control_sessions.log->all_puts().back().payload, offline_record());
}

TEST_F(AgentLoop, AnalyticsThatControlTurnsOnAreKeptFromTheNextRequest) {
    const std::uint16_t port = strell_test_support::free_tcp_port();
    // The port must be in the environment before start(), and the same number is used for the
    // test's own client.
    strell_test_support::ScopedEnv gateway_port{"TARNWICK_SERVE_PORT", std::to_string(port)};
    state::Session session = session_for("d1");
    session.routes.command_result = "r/{cid}";
    session.identity.api_url = "http://127.0.0.1:9";
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session));
    state::DesiredState desired;
    // One second between telemetry ticks, so that the analytics put comes well within the 20 s
    // wait at the end.
    desired.telemetry_interval_secs = 1;
    ASSERT_TRUE(state::save_desired_state(desired, root));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    headless = false;
    start();
    ASSERT_TRUE(eventually([](const auto& s) { return s.transport_connected; }));

    daemon::CommandSample on{R"({"id":"c1","type":"UPDATE_AGENT_CONFIG",)"
                             R"("agent_config":{"analytics":{"enabled":true,"generation":4}}})"};
    ASSERT_TRUE(rt.block_on(control_sessions.inbox().send(std::move(on))));
    // The result shows the command has been carried out. A request made earlier might be finished
    // before analytics were on and never be kept.
    ASSERT_TRUE(control_sessions.wait_for_puts("r/c1", 1));

    // The gateway keeps the next request's outcome, and the telemetry tick
    // sends it on.
    ASSERT_TRUE(strell_test_support::eventually(
        [&] { return strell_test_support::GatewayClient(port).request("GET", "/healthz").has_value(); }, 10s, 20ms));
    // The wait above needs an answer from the gateway first; a refused connection there would say
    // nothing about analytics.
    strell_test_support::GatewayClient client(port);
    auto reply = client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                                R"({"model":"m","messages":[]})");
    ASSERT_TRUE(reply);
    // No model is served, so the request fails with 503. A failed request is still a finished one
    // and must be reported.
    EXPECT_EQ(reply->status, 503);
    auto sent = [&] {
        for (const auto& put : control_sessions.puts_on("vexel/devices/d1/analytics"))
            if (put.payload.find("inference_request_finished") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(strell_test_support::eventually(sent, 20s, 20ms));
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ASilentRouterIsDroppedAndReopenedAndARemovedDeviceWaitsForReload) {
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("d1")));
    // The status tells of a removal only for an installed agent.
    strell_test_support::write_text(root / "tarnwick", "");
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    settings.housekeeping_period = 50ms;
    // Shortened so that the silence is noticed within the test. The warning's wording is fixed and
    // does not follow this value.
    settings.connection.silence_limit = 300ms;
    settings.connection.retry_first = 100ms;
    settings.connection.retry_max = 200ms;
    settings.connection.ticker_period = 200ms;
    // Held by shared pointers because the callback below is stored in the settings and keeps its
    // own share, while the test goes on changing and reading the same values.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto checks = std::make_shared<std::atomic<int>>(0);
    // Takes the place of asking Control about the device. Returning true means the device is no
    // longer known there, and each call is counted.
    settings.refresh_model_offers = [removed, checks](sc::control::SharedControlClient, bool) -> asio::awaitable<bool> {
        ++*checks;
        co_return removed->load();
    };
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/status", 1));
    EXPECT_EQ(*checks, 0) << "with a session open at start, Control is not asked";

    // The router goes quiet: the session is dropped without an offline
    // report, Control is asked about the device, and the session reopens.
    control_sessions.log->router = false;
    ASSERT_TRUE(logs.wait_for("no connection to Control's router for 30 seconds; reconnecting"));
    EXPECT_TRUE(logs.find(Level::Warn, "no connection to Control's router for 30 seconds; reconnecting"));
    control_sessions.log->router = true;
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/status", 2));
    // At least two, since a slow machine may lose and reopen the session more than once before the
    // router is back.
    EXPECT_GE(control_sessions.shared->opened, 2);
    EXPECT_GE(*checks, 1);
    // If the drop had sent an offline report, it would stand on this key among the online ones.
    for (const auto& p : control_sessions.puts_on("vexel/devices/d1/status")) EXPECT_EQ(p.payload, online_record());

    // Now Control no longer knows the device: the ticker neither reopens nor
    // asks again (and warns again) while the device is marked removed, even
    // once Control would answer otherwise.
    removed->store(true);
    // The router goes quiet only after removed is set, so the question that follows the drop is
    // sure to be answered with a removal.
    control_sessions.log->router = false;
    ASSERT_TRUE(eventually([](const auto& s) { return s.removed_from_control; }));
    EXPECT_FALSE(status.get().transport_connected);
    // Both counts are taken once the status shows the removal, when the last question has been
    // answered. From here on they must not move.
    const int opened = control_sessions.shared->opened;
    const int asked = *checks;
    removed->store(false);
    // Three ticker periods and more.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(control_sessions.shared->opened, opened);
    EXPECT_EQ(*checks, asked);
    EXPECT_TRUE(status.get().removed_from_control);

    // A reload clears the mark and reopens at once.
    control_sessions.log->router = true;
    send(daemon::local::Reload{});
    // Both conditions are looked for in one snapshot, so a moment when the mark is gone but no
    // session is open does not count.
    ASSERT_TRUE(eventually([](const auto& s) { return !s.removed_from_control && s.transport_connected; }));
    // Exactly one more opening: the reload opens the session and no ticker retry adds another.
    EXPECT_EQ(control_sessions.shared->opened, opened + 1);
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, AReloadWithNewRoutesGoesOfflineOnTheOldSessionAndOnlineOnTheNewKey) {
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("d1")));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    start();
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/status", 1));

    // The same device with only the lifecycle key changed, so whatever differs afterwards comes
    // from the routes.
    state::Session moved = session_for("d1");
    moved.routes.lifecycle = "org/x/alive";
    // The reload reads the session from disk, so the new one must be saved before the message is
    // sent.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), moved));
    send(daemon::local::Reload{});
    ASSERT_TRUE(control_sessions.wait_for_puts("org/x/alive", 1));

    // A telemetry tick may put a metrics sample in between; the lifecycle
    // order is what counts here.
    const std::vector<std::string> want = {"put vexel/devices/d1/status", "put vexel/devices/d1/status", "close",
                                           "put org/x/alive"};
    // Expected are online and offline on the old key, the close, then online on the new key. The
    // first two entries read the same, because events carry no payload.
    std::vector<std::string> lifecycle;
    for (const std::string& e : control_sessions.log->all_events())
        if (e.find("/metrics/") == std::string::npos) lifecycle.push_back(e);
    EXPECT_EQ(lifecycle, want);
    std::vector<std::string> payloads;
    for (const auto& p : control_sessions.log->all_puts())
        if (p.key.find("/metrics/") == std::string::npos) payloads.push_back(p.payload);
    ASSERT_EQ(payloads.size(), 3u);
    // Index 0 is the first online report. These two show that the old session said offline before
    // it closed and that the new one began with online.
    EXPECT_EQ(payloads[1], offline_record());
    EXPECT_EQ(payloads[2], online_record());
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ADeviceThatIsNotEnrolledNeverOpensASession) {
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    // Short periods fit several ticks and retries into the 400 ms below, so an opening that should
    // not happen would have its chance to show.
    settings.housekeeping_period = 50ms;
    settings.connection.ticker_period = 100ms;
    settings.connection.retry_first = 50ms;
    Capture logs{"strell_core::daemon"};
    start();
    // The window of ticks counts from a running loop, whose start-up has
    // made its opening already, not from a start that may still be under way.
    ASSERT_TRUE(eventually([&](const auto&) { return status.version() > 0; }));
    std::this_thread::sleep_for(400ms);
    // Asked, with nothing to open.
    EXPECT_GE(control_sessions.shared->attempts, 1);
    // Attempts count the calls to the opener and opened counts the sessions it gave, so the run
    // may ask as often as it likes as long as nothing opens.
    EXPECT_EQ(control_sessions.shared->opened, 0);
    EXPECT_TRUE(control_sessions.log->all_puts().empty());
    // A device that never had a session has not lost one, so the reconnect warning must stay away.
    EXPECT_FALSE(logs.find("no connection to Control's router for 30 seconds; reconnecting"));
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, AClosedCommandStreamWarnsOnceAndAStuckSessionCannotHoldTheShutdown) {
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-1")));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    // Limits how long the shutdown waits for the stuck session set up below.
    settings.control_close_limit = 200ms;
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/dev-1/status", 1));
    // The test's own sender. Once the fake's inboxes are cleared it is the last one, and letting
    // it go closes the command stream.
    daemon::CommandSender tx = control_sessions.inbox();
    {
        // The fake's inboxes are shared with the running agent, so they are changed only under its
        // mutex.
        std::lock_guard lk(control_sessions.shared->mu);
        control_sessions.shared->inboxes.clear();
    }
    // Both steps of the goodbye are made to hang, the offline put and the close, so neither can
    // finish by itself at the stop.
    control_sessions.log->hang_puts_with("\"offline\"");
    control_sessions.log->hang_close = true;
    // Valid JSON but not an object, so there is no id, type or field to name. The log then shows a
    // dash for cid and kind.
    ASSERT_TRUE(rt.block_on(tx.send(daemon::CommandSample{"[]"})));
    ASSERT_TRUE(rt.block_on(tx.send(daemon::CommandSample{R"({"id":"c1","type":"NOPE","config":{"a":1,"b":2}})"})));
    {
        // Moved into a local that is destroyed at the closing brace, which drops the last sender.
        // Both samples were sent before, so they are still read ahead of the end of the stream.
        auto gone = std::move(tx);
    }
    auto stream_errors = [&] {
        std::size_t n = 0;
        // Each comparison adds 0 or 1, which counts the matching events.
        for (const auto& e : logs.events()) n += e.message == "command stream error";
        return n;
    };
    ASSERT_TRUE(strell_test_support::eventually([&] { return stream_errors() > 0; })) << logs.text();
    // A dead subscription would keep warning; a quiet source says nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stream_errors(), 1u) << logs.text();
    auto empty = logs.find_if([](const auto& e) { return e.message == "invalid command" && *e.field("cid") == "-"; });
    ASSERT_TRUE(empty) << logs.text();
    EXPECT_EQ(*empty->field("kind"), "-");
    EXPECT_EQ(*empty->field("fields"), "");
    // Without a config the field is left out altogether, not logged as empty.
    EXPECT_EQ(empty->field("config_fields"), nullptr);
    // Only the names of the fields are logged, never their values: a config of a 1 and b 2 gives
    // a,b.
    EXPECT_TRUE(logs.contains(Level::Warn, "invalid command",
                              {{"cid", "c1"}, {"kind", "NOPE"}, {"fields", "id,type,config"}, {"config_fields", "a,b"}}))
        << logs.text();

    const auto begun = std::chrono::steady_clock::now();
    auto ended = stop();
    EXPECT_TRUE(ended);
    // Far above the 200 ms close limit but still bounded, so a shutdown that waited for the hung
    // session would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(3s));
    // The rest of the shutdown must still be done after the session is given up, including taking
    // away this file.
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

TEST_F(AgentLoop, WhileControlIsReachableMissingDisplayNamesAreAskedOfItsCatalogue) {
    strell_test_support::HttpStandIn control;
    // The name is sent with a space on either side, and the status and the names file must both
    // show it trimmed.
    control.on("GET", "/agent/dev-1/available-models",
               strell_test_support::StandInReply::json(
                   R"({"models":[{"model_id":"m1","display_name":" Model One ","model_type":"llm",)"
                   R"("size_bytes":1,"filename_on_server":"m1.gguf"}]})"));
    enrol_with_m1_desired(control);
    // The model is on disk: Control is asked for names only.
    strell_test_support::write_text(sc::paths::models_dir(root) / "m1.gguf", "weights");
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    start();

    // The list may still be empty in early snapshots, so that is checked before the first model is
    // looked at.
    ASSERT_TRUE(eventually([](const auto& s) {
        return !s.models.empty() && s.models[0].display_name == std::optional<std::string>("Model One");
    }));
    // The file may be written a little after the status shows the name, so it is waited for before
    // it is read.
    ASSERT_TRUE(wait_for_file(root / "state" / "model-names.json"));
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-names.json").find("\"Model One\""),
              std::string::npos);
    const auto asked = control.requests();
    // One request is enough: with the model's file on disk and its name known, there is no reason
    // to ask again.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(*asked[0].header("authorization"), "Bearer key");
    EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace agent_loop
