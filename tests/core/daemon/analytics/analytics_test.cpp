// The agent's analytics steps: consent and pruning, draining the gateway's
// events, coding-app changes, delivery in batches, the routing event and the
// set-up readiness check.

#include "core/daemon/analytics/analytics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "core/daemon/analytics/analytics_events.hpp"
#include "core/daemon/analytics/setup_tracking.hpp"
#include "core/log/capture.hpp"
#include "tests/core/daemon/analytics/analytics_fixture.hpp"

namespace strell_core::daemon {
namespace {

using analytics_fixture::AnalyticsSteps;
using namespace std::chrono_literals;

telemetry::AnalyticsEnvelope named(std::string name, std::chrono::system_clock::time_point at) {
    return telemetry::new_analytics_event(name, at);
}

connect::AppChange app_change(std::string app, connect::AppChangeStep step, std::uint64_t at = 1'700'000'000) {
    connect::AppChange c;
    c.change_id = "c1";
    c.app = std::move(app);
    c.step = std::move(step);
    c.at = at;
    c.action = state::OperationAction::ChangeModel;
    c.initiated_from = state::OperationFrom::Cli;
    return c;
}

// Runs the delivery with a put that answers from `answers` (true: sent) and
// records each payload.
std::vector<std::string> deliver(AnalyticsScope scope, std::vector<bool> answers) {
    std::vector<std::string> payloads;
    std::size_t next = 0;
    AnalyticsPut put = [&](std::string payload) -> boost::asio::awaitable<Result<void>> {
        payloads.push_back(std::move(payload));
        const bool ok = next < answers.size() ? answers[next] : true;
        ++next;
        if (!ok) co_return unexpected(CoreError::other("put refused"));
        co_return Result<void>{};
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, deliver_analytics(scope, put), boost::asio::use_future);
    io.run();
    done.get();
    return payloads;
}

TEST_F(AnalyticsSteps, ConsentNeedsTheDesktopASessionAKnownDeviceAndAGeneration) {
    EXPECT_EQ(analytics_consent(scope()), 3u);
    headless = true;
    EXPECT_FALSE(analytics_consent(scope()));
    headless = false;
    removed = true;
    EXPECT_FALSE(analytics_consent(scope()));
    removed = false;
    session.reset();
    EXPECT_FALSE(analytics_consent(scope()));
    enrol("d1");
    desired.analytics_enabled = false;
    EXPECT_FALSE(analytics_consent(scope()));
    desired.analytics_enabled = true;
    desired.analytics_generation.reset();
    EXPECT_FALSE(analytics_consent(scope()));
}

TEST_F(AnalyticsSteps, PruningKeepsTheCurrentGenerationAndLogsOnlyAChange) {
    log::Capture logs{"strell_core::daemon::analytics"};
    state.device = "d1";
    telemetry::push_analytics_event(state, named("old_sent", clock.system_now()), 2);
    telemetry::mark_analytics_sent(state, 1, clock.now());  // just went out
    telemetry::push_analytics_event(state, named("old", clock.system_now()), 2);
    telemetry::push_analytics_event(state, named("new", clock.system_now()), 3);
    queue.set_consent(true, 2);
    queue.push({"gateway_old", clock.system_now(), {}});

    auto s = scope();
    prune_analytics(s);
    EXPECT_EQ(queued(), std::vector<std::string>{"new"});
    EXPECT_TRUE(state.recently_sent.empty());
    EXPECT_EQ(queue.size(), 0u);
    const char* kPruned = "analytics kept only for this registration and its current consent";
    EXPECT_TRUE(logs.contains(log::Level::Info, kPruned, {{"queued", "1"}, {"consent_generation", "3"}})) << logs.text();
    EXPECT_EQ(saved().queue.size(), 1u);
    prune_analytics(s);
    EXPECT_EQ(logs.count(kPruned), 1u);

    // Off: both queues empty, logged once without a generation, saved empty.
    consent(std::nullopt);
    queue.push({"refused", clock.system_now(), {}});
    prune_analytics(s);
    prune_analytics(s);
    EXPECT_TRUE(state.queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(logs.count(kPruned), 2u) << logs.text();
    EXPECT_EQ(logs.events().back().field("consent_generation"), nullptr);
    EXPECT_EQ(telemetry::write_analytics_state(saved()), R"({"device":"d1","queue":[]})");
}

TEST_F(AnalyticsSteps, ANewDeviceIdReplacesTheWholeStateEvenWithAnalyticsOff) {
    state.device = "d1";
    state.applied_version = 5;
    state.ready_attempt = "a";
    telemetry::push_analytics_event(state, named("x", clock.system_now()), 3);
    consent(std::nullopt);
    enrol("d2");
    auto s = scope();
    prune_analytics(s);
    EXPECT_EQ(state.device, "d2");
    EXPECT_FALSE(state.applied_version);
    EXPECT_FALSE(state.ready_attempt);
    EXPECT_EQ(saved().device, "d2");
}

TEST_F(AnalyticsSteps, GatewayEventsMoveOnlyWhileAnalyticsIsOn) {
    queue.set_consent(true, 3);
    queue.push({"inference_request_finished", clock.system_now(), {}});
    auto s = scope();
    EXPECT_TRUE(flush_analytics(s));
    ASSERT_EQ(queued(), std::vector<std::string>{"inference_request_finished"});
    EXPECT_EQ(state.queue[0].consent_generation, 3u);
    EXPECT_FALSE(flush_analytics(s));  // nothing came

    headless = true;
    queue.push({"dropped", clock.system_now(), {}});
    auto off = scope();
    EXPECT_FALSE(flush_analytics(off));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(state.queue.size(), 1u);
}

TEST_F(AnalyticsSteps, AppChangesBecomeEventsWithOnlyKnownValues) {
    std::vector<connect::AppChange> records{
        app_change("claude", connect::StepRequested{}),
        app_change("codex", connect::StepResolved{connect::ChangeOutcome::Failed, std::string("disk on fire")}),
        app_change("opencode", connect::StepResolved{connect::ChangeOutcome::Applied, std::nullopt}),
        app_change("codex:chatgpt", connect::StepRequested{}),
        app_change("claude", connect::StepRequested{}, 253'402'300'800),
        app_change("openwhispr", connect::StepResolved{connect::ChangeOutcome::Cancelled, std::string("timed_out")},
                   253'402'300'799),
    };
    auto s = scope();
    ASSERT_TRUE(report_app_changes(s, records));
    ASSERT_EQ(state.queue.size(), 4u);
    auto props = [&](std::size_t i) { return json::to_text(boost::json::value(state.queue[i].properties)); };
    EXPECT_EQ(state.queue[0].event, "connected_app_change_requested");
    EXPECT_EQ(state.queue[0].occurred_at, "2023-11-14T22:13:20Z");
    EXPECT_EQ(props(0), R"({"change_id":"c1","app":"claude","action":"change_model","initiated_from":"cli"})");
    EXPECT_EQ(state.queue[1].event, "connected_app_change_resolved");
    EXPECT_EQ(props(1), R"({"change_id":"c1","app":"codex","action":"change_model","initiated_from":"cli",)"
                        R"("outcome":"failed","error_category":"unknown_sanitised"})");
    EXPECT_EQ(props(2), R"({"change_id":"c1","app":"opencode","action":"change_model","initiated_from":"cli",)"
                        R"("outcome":"applied"})");
    EXPECT_EQ(props(3), R"({"change_id":"c1","app":"openwhispr","action":"change_model","initiated_from":"cli",)"
                        R"("outcome":"cancelled","error_category":"timed_out"})");
    EXPECT_EQ(state.queue[3].occurred_at, "9999-12-31T23:59:59Z");

    // Off, or nothing to report: dropped.
    EXPECT_FALSE(report_app_changes(s, {}));
    headless = true;
    auto off = scope();
    EXPECT_FALSE(report_app_changes(off, records));
    EXPECT_EQ(state.queue.size(), 4u);
}

TEST_F(AnalyticsSteps, ADeliveryStepSendsTenMessagesOfFiftyAndSavesOnce) {
    for (int i = 0; i < 700; ++i) telemetry::push_analytics_event(state, named(std::to_string(i), clock.system_now()), 3);
    auto payloads = deliver(scope(), {});
    ASSERT_EQ(payloads.size(), 10u);
    for (const auto& p : payloads) {
        auto events = boost::json::parse(p).as_object().at("events").as_array();
        EXPECT_EQ(events.size(), 50u);
    }
    EXPECT_EQ(state.queue.size(), 200u);
    EXPECT_EQ(state.queue.front().event, "500");
    EXPECT_EQ(state.recently_sent.size(), 500u);
    EXPECT_EQ(saved().queue.size(), 200u);
}

TEST_F(AnalyticsSteps, AFailedPutKeepsItsEventsAndTheRestForTheNextStep) {
    log::Capture logs{"strell_core::daemon::analytics"};
    for (int i = 0; i < 200; ++i) telemetry::push_analytics_event(state, named(std::to_string(i), clock.system_now()), 3);
    auto payloads = deliver(scope(), {true, true, false});
    EXPECT_EQ(payloads.size(), 3u);
    EXPECT_EQ(state.queue.size(), 100u);
    EXPECT_EQ(state.queue.front().event, "100");
    EXPECT_TRUE(logs.contains(log::Level::Debug, "analytics not sent; kept for later")) << logs.text();
    EXPECT_EQ(saved().queue.size(), 100u);

    auto next = deliver(scope(), {});
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(boost::json::parse(next[0]).as_object().at("events").as_array()[0].as_object().at("event"), "100");
    EXPECT_TRUE(state.queue.empty());
}

TEST_F(AnalyticsSteps, TheConnectionGoingSoonAfterASendSendsItAgain) {
    log::Capture logs{"strell_core::daemon::analytics"};
    telemetry::push_analytics_event(state, named("e", clock.system_now()), 3);
    (void)deliver(scope(), {});
    ASSERT_TRUE(state.queue.empty());
    clock.advance(30s);
    auto s = scope();
    resend_after_reconnect(s);
    EXPECT_EQ(queued(), std::vector<std::string>{"e"});
    EXPECT_TRUE(logs.contains(log::Level::Info, "analytics sent just before the connection went will go again"));
    EXPECT_EQ(saved().queue.size(), 1u);

    (void)deliver(scope(), {});
    clock.advance(41s);
    logs.clear();
    resend_after_reconnect(s);
    EXPECT_TRUE(state.queue.empty());
    EXPECT_EQ(logs.events().size(), 0u);
}

state::RoutingPolicyDocument policy_with(std::uint64_t version, state::Destination primary) {
    state::RoutingPolicyDocument p;
    p.default_destination = std::move(primary);
    p.meta = state::RoutingMeta{version, std::string("op-1"), std::nullopt, std::nullopt};
    return p;
}

TEST_F(AnalyticsSteps, EachNewConfigVersionIsReportedOnce) {
    state::RoutingPolicyDocument p = policy_with(7, state::DestinationKey{"k1", "anthropic", "m"});
    for (int i = 0; i < 7; ++i) {
        if (i == 5) p.default_backups.push_back(state::BackupPeer{"peer-1", "m", std::nullopt, std::nullopt});
        else if (i == 0) p.default_backups.push_back(state::BackupDevice{std::nullopt, "", std::nullopt});
        else p.default_backups.push_back(state::BackupKey{"k", "openai", "m", std::nullopt});
    }
    desired.routing_policy = p;
    auto s = scope();
    note_routing_applied(s, 1234567890ns, {});
    ASSERT_EQ(queued(), std::vector<std::string>{"routing_configuration_applied"});
    EXPECT_EQ(json::to_text(boost::json::value(state.queue[0].properties)),
              R"({"config_version":7,"primary_type":"cloud","backup_count":4,"has_local_backup":false,)"
              R"("has_peer_backup":false,"apply_duration_ms":1234,"operation_id":"op-1"})");
    EXPECT_EQ(saved().applied_version, 7u);

    note_routing_applied(s, 1ms, {});
    desired.routing_policy->meta->config_version = 6;
    note_routing_applied(s, 1ms, {});
    EXPECT_EQ(state.queue.size(), 1u);

    // Applied while off: the version moves on and is never reported later.
    consent(std::nullopt);
    desired.routing_policy->meta->config_version = 8;
    note_routing_applied(s, 1ms, {});
    consent(3);
    note_routing_applied(s, 1ms, {});
    EXPECT_EQ(state.queue.size(), 1u);
    EXPECT_EQ(state.applied_version, 8u);
}

TEST_F(AnalyticsSteps, AModelReachingLoadedEndsTheAttemptAsReadyOnce) {
    state::LanguageModel lm;
    lm.pipeline_id = "p1";
    lm.model_name = "m.gguf";
    lm.serving = state::Serving{"m", {}};
    desired.pipelines.push_back(state::PipelineEntry{lm});
    desired.routing_policy = policy_with(9, state::DestinationKey{"k1", "anthropic", "m"});
    auto s = scope();
    open_setup_attempt(s);
    ASSERT_TRUE(attempt);
    const std::string id = attempt->id;
    clock.advance(1500ms);

    ReadinessInputs loading;
    loading.model_ready = [](std::string_view) { return false; };
    EXPECT_FALSE(record_destination_kind(s, loading));
    EXPECT_TRUE(attempt);

    ReadinessInputs loaded;
    loaded.model_ready = [](std::string_view pipeline) { return pipeline == "p1"; };
    loaded.has_provider_key = [](std::string_view) { return true; };
    EXPECT_TRUE(record_destination_kind(s, loaded));
    EXPECT_FALSE(attempt);
    EXPECT_FALSE(std::filesystem::exists(paths::setup_attempt_file(root)));
    ASSERT_EQ(queued(), (std::vector<std::string>{"strell_setup_opened", "device_setup_ready"}));
    EXPECT_EQ(json::to_text(boost::json::value(state.queue[0].properties)),
              R"({"workflow_attempt_id":")" + id + R"(","os_family":"linux"})");
    EXPECT_EQ(json::to_text(boost::json::value(state.queue[1].properties)),
              R"({"setup_path":"local","workflow_attempt_id":")" + id +
                  R"(","elapsed_ms":1500,"start_coverage":"complete","config_version":9,"primary_type":"cloud",)"
                  R"("backup_count":0})");

    // Remembered across a restart: the same attempt read back is not reported again.
    telemetry::save_analytics_state(state, root);
    state = telemetry::load_unsent_analytics(root, clock.system_now());
    EXPECT_EQ(state.ready_attempt, id);
    EXPECT_FALSE(note_ready_attempt(state, id));
}

TEST_F(AnalyticsSteps, ACloudRouteIsReadyOnlyWithANewerVersionAndItsKey) {
    desired.routing_policy = policy_with(4, state::DestinationKey{"k1", "anthropic", "m"});
    auto s = scope();
    open_setup_attempt(s);
    ReadinessInputs keyed;
    keyed.has_provider_key = [](std::string_view key_id) { return key_id == "k1"; };
    EXPECT_FALSE(record_destination_kind(s, keyed));  // the version it started with
    desired.routing_policy->meta->config_version = 5;
    EXPECT_FALSE(record_destination_kind(s, {}));  // no key held
    EXPECT_TRUE(record_destination_kind(s, keyed));
    EXPECT_EQ(json::to_text(boost::json::value(state.queue.back().properties)).find(R"("setup_path":"cloud")"), 1u);
    EXPECT_NE(json::to_text(boost::json::value(state.queue.back().properties))
                  .find(R"("config_version":5,"primary_type":"cloud","backup_count":0})"),
              std::string::npos);
}

TEST_F(AnalyticsSteps, AnAttemptOfAnotherRegistrationEnds) {
    session.reset();
    auto s = scope();
    open_setup_attempt(s);
    ASSERT_TRUE(attempt);
    EXPECT_FALSE(attempt->device_id);
    // The registration completes: the attempt takes the device.
    enrol("d1");
    prune_analytics(s);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->device_id, "d1");
    EXPECT_EQ(state::load_setup_attempt(root)->device_id, "d1");
    // Another registration: the attempt ends and its file goes.
    enrol("d2");
    prune_analytics(s);
    EXPECT_FALSE(attempt);
    EXPECT_FALSE(std::filesystem::exists(paths::setup_attempt_file(root)));
    // So does one whose device Control forgot.
    open_setup_attempt(s);
    ASSERT_TRUE(attempt);
    removed = true;
    auto gone = scope();
    sync_setup_attempt_device(gone);
    EXPECT_FALSE(attempt);
}

TEST_F(AnalyticsSteps, ThePeerProbeAsksOnlyANewerPeerDefaultWithAnAddress) {
    state::SetupAttempt a = new_setup_attempt(std::string("d1"), true, 3, clock);
    state::DesiredState working;
    EXPECT_FALSE(setup_probe_address(working, a));
    working.routing_policy = policy_with(4, state::DestinationPeer{"peer", "m", std::string("http://10.0.0.2:8100//")});
    EXPECT_EQ(setup_probe_address(working, a), "http://10.0.0.2:8100");
    working.routing_policy->meta->config_version = 3;
    EXPECT_FALSE(setup_probe_address(working, a));
    working.routing_policy = policy_with(4, state::DestinationPeer{"peer", "m", std::nullopt});
    EXPECT_FALSE(setup_probe_address(working, a));
}

}  // namespace
}  // namespace strell_core::daemon
