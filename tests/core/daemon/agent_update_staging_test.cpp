// The update checks and requests of an agent run: the periodic check while a
// session is held, the asked one, and the outcome of an update request as
// Control's command result, the preferences marker and the restart.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <thread>

#include "core/daemon/engines/engine_change.hpp"
#include "core/update/record.hpp"
#include "tests/core/update/record_print.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/release_store.hpp"

namespace agent_loop {
namespace {

using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;

constexpr const char* kLatestPath = "/devices/agent/latest-version";

// Control's answer to the version check, changed by the test as it goes.
class ScriptedLatest {
public:
    explicit ScriptedLatest(strell_test_support::HttpStandIn& control) {
        control.on("GET", kLatestPath, [state = state_](const strell_test_support::StandInRequest&) {
            std::lock_guard lk(state->mu);
            if (!state->held) return StandInReply::text(state->body, state->status);
            return StandInReply::status(state->status).length(state->body.size()).wait(*state->held).send(state->body);
        });
    }
    // Each answer's body waits for the gate.
    void hold(strell_test_support::Gate gate) {
        std::lock_guard lk(state_->mu);
        state_->held = std::move(gate);
    }
    void answer(std::string body, unsigned status = 200) {
        std::lock_guard lk(state_->mu);
        state_->body = std::move(body);
        state_->status = status;
    }
    void offer(const std::string& version) { answer(R"({"latest_version":")" + version + R"("})"); }

private:
    struct State {
        std::mutex mu;
        std::string body = R"({"latest_version":"2.5.3"})";
        unsigned status = 200;
        std::optional<strell_test_support::Gate> held;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class AgentUpdateStaging : public AgentLoop {
protected:
    strell_test_support::HttpStandIn control;
    ScriptedLatest latest{control};
    ScopedEnv no_check_override{"TARNWICK_VERSION_CHECK_URL", std::nullopt};
    FakeControl sessions;

    void enrol() {
        state::Session session = session_for("d1");
        session.identity.api_url = control.base_url();
        session.routes.command_result = "r/{cid}";
        ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session));
        settings.open_control = sessions.opener();
    }
    std::size_t checks() const {
        std::size_t n = 0;
        for (const auto& r : control.requests()) n += r.path == kLatestPath;
        return n;
    }
    bool wait_for_checks(std::size_t n) {
        return strell_test_support::eventually([&] { return checks() >= n; }, 10s, 10ms);
    }
    void send_command(const std::string& json) {
        ASSERT_TRUE(rt.block_on(sessions.inbox().send(daemon::CommandSample{json})));
    }
    bool wait_for_file_gone(const fs::path& path) {
        return strell_test_support::eventually([&] { return !fs::exists(path); }, 10s, 10ms);
    }
    std::string result_of(const std::string& cid) {
        EXPECT_TRUE(sessions.wait_for_puts("r/" + cid, 1, 20s));
        auto puts = sessions.puts_on("r/" + cid);
        return puts.empty() ? std::string() : puts[0].payload;
    }
};

TEST_F(AgentUpdateStaging, PeriodicChecksShowANewerVersionAndOnlyAnAskedOneClearsIt) {
    enrol();
    settings.update_check_period = 300ms;
    latest.offer("2.6.0");
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(eventually([](const auto& s) { return s.update_available == std::optional<std::string>("2.6.0"); }))
        << logs.text();
    EXPECT_TRUE(logs.contains(Level::Info, "update available", {{"version", "2.6.0"}}));

    latest.offer("2.5.3");
    const std::size_t seen = checks();
    ASSERT_TRUE(wait_for_checks(seen + 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status.get().update_available, std::optional<std::string>("2.6.0")) << "a periodic none keeps it";

    send(daemon::local::UpdateNow{});
    EXPECT_TRUE(eventually([](const auto& s) { return !s.update_available; }));

    latest.offer("2.7.0");
    EXPECT_TRUE(eventually([](const auto& s) { return s.update_available == std::optional<std::string>("2.7.0"); }));
    latest.answer("down", 503);
    send(daemon::local::UpdateNow{});
    ASSERT_TRUE(logs.wait_for("update check failed", 10s)) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Warn, "update check failed", {{"error", "control api: 503 down"}}));
    EXPECT_EQ(status.get().update_available, std::optional<std::string>("2.7.0"));
    // A session's checks still go without the device's key.
    for (const auto& r : control.requests()) {
        if (r.path != kLatestPath) continue;
        EXPECT_EQ(r.header("Authorization"), nullptr);
    }
    EXPECT_TRUE(stop());
}

TEST_F(AgentUpdateStaging, WithoutASessionOnlyAnAskedCheckIsMade) {
    ScopedEnv api{"TARNWICK_API_BASE", control.base_url()};
    settings.update_check_period = 100ms;
    latest.offer("2.6.0");
    start();
    ASSERT_TRUE(wait_for_first_status());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(checks(), 0u);
    send(daemon::local::UpdateNow{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.update_available == std::optional<std::string>("2.6.0"); }));
    EXPECT_EQ(checks(), 1u);
    EXPECT_TRUE(stop());
}

TEST_F(AgentUpdateStaging, AnUpdateThatStagesNothingAnswersItsCommandAndTheRunGoesOn) {
    enrol();
    const fs::path marker = sc::paths::open_preferences_marker(root);
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(sessions.wait_for_puts("vexel/devices/d1/status", 1));

    // Nothing newer: Control's command completes, a local request takes the marker.
    send_command(R"({"id":"c1","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c1"), R"({"status":"completed","output":"already up to date"})");
    strell_test_support::write_text(marker, "");
    send(daemon::local::UpdateApply{});
    EXPECT_TRUE(wait_for_file_gone(marker)) << logs.text();

    // A failure is warned of and reported with its text.
    latest.answer("down", 503);
    send_command(R"({"id":"c2","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c2"), R"({"status":"failed","output":"control api: 503 down"})");
    EXPECT_TRUE(logs.contains(Level::Warn, "update staging failed", {{"error", "control api: 503 down"}}));
    strell_test_support::write_text(marker, "");
    send(daemon::local::UpdateApply{});
    EXPECT_TRUE(wait_for_file_gone(marker));
    EXPECT_EQ(logs.count("update staging failed"), 2u);
    EXPECT_EQ(*restarts, 0);
    EXPECT_TRUE(stop());
}

// The pipe waits for these answers, and the command line prints them.
TEST_F(AgentUpdateStaging, AnAskedCheckOrUpdateIsAnsweredWithWhatCameOfIt) {
    using daemon::UpdateAnswer;
    enrol();
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(sessions.wait_for_puts("vexel/devices/d1/status", 1));
    const UpdateAnswer none{true, "(no answer)"};
    auto check = [&] { return answer_to(daemon::local::UpdateNow{}, none); };
    auto apply = [&] { return answer_to(daemon::local::UpdateApply{}, none); };

    latest.offer("v2.6.0");
    EXPECT_EQ(check(), (UpdateAnswer{false, "update available: 2.6.0; `tarnwick update` applies it"}));
    for (const char* offered : {"2.5.3", "2.5.0"}) {
        latest.offer(offered);
        EXPECT_EQ(apply(), (UpdateAnswer{false, "already up to date"})) << offered;
    }
    latest.answer("down", 503);
    EXPECT_EQ(check(), (UpdateAnswer{true, "update check failed: control api: 503 down"}));
    EXPECT_EQ(apply(), (UpdateAnswer{true, "control api: 503 down"}));
    latest.offer("2.6.0;x");
    EXPECT_EQ(apply(), (UpdateAnswer{true, "Control offered an unusable version \"2.6.0;x\""}));

    // A version rolled back here is neither offered nor taken.
    ASSERT_TRUE(sc::update::write_update_record(root, {"2.5.3", "2.6.0", sc::update::UpdatePhase::rolled_back, 4}));
    latest.offer("2.6.0");
    EXPECT_EQ(check(), (UpdateAnswer{false, "already up to date (2.6.0 was rolled back on this device)"}));
    EXPECT_EQ(apply(), (UpdateAnswer{true, "update to 2.6.0 was rolled back on this device; not reapplying"}));
    EXPECT_TRUE(eventually([](const auto& s) { return !s.update_available; }));
    EXPECT_EQ(*restarts, 0);
    EXPECT_TRUE(stop());
}

TEST_F(AgentUpdateStaging, AnUpdateTheEngineWorkerCantTakeLeavesNoWindowForARestart) {
    enrol();
    const fs::path marker = sc::paths::open_preferences_marker(root);
    // Every request stays in its check, holding its queue permit, until the
    // gate opens.
    strell_test_support::Gate checks_answered;
    latest.hold(checks_answered);
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(sessions.wait_for_puts("vexel/devices/d1/status", 1));
    strell_test_support::write_text(marker, "");
    for (std::size_t i = 0; i <= daemon::kEngineChangePermits; ++i) send(daemon::local::UpdateApply{});
    ASSERT_TRUE(logs.wait_for("update not started", 10s)) << logs.text();
    EXPECT_TRUE(wait_for_file_gone(marker));
    checks_answered.open();
    EXPECT_TRUE(stop());
    EXPECT_EQ(*restarts, 0);
}

TEST_F(AgentUpdateStaging, AStagedUpdateAnswersItsCommandThenSwapsInAndRestarts) {
    enrol();
    strell_test_support::ReleaseStore store;
    ScopedEnv base{"TARNWICK_RELEASE_BASE", store.base()};
    ScopedEnv key{"TARNWICK_RELEASE_KEY", store.key().public_pem()};
    ScopedEnv answer{"STAND_IN_VERSION", std::nullopt};
    const std::string program = strell_test_support::read_text(
        strell_test_support::support_program("strell_installed_stand_in"));
    const fs::path zip = dir / "package.zip";
    strell_test_support::write_zip(zip, {{"tarnwick", program, 0100755}});
    store.publish("2.6.0", "tarnwick-strell-headless-linux-x64.zip", strell_test_support::read_text(zip));
    strell_test_support::write_text(root / "tarnwick", "old program");
    latest.offer("2.6.0");
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(sessions.wait_for_puts("vexel/devices/d1/status", 1));

    // A second request waits behind the first: once the first has staged,
    // it is left to the new version, for a staging run beside the swap would
    // write the very file being put in place.
    send_command(R"({"id":"c1","type":"UPDATE_AGENT"})");
    send_command(R"({"id":"c2","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c1"), R"({"status":"completed","output":"update to 2.6.0 staged; restarting to apply"})");
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << logs.text();
    EXPECT_TRUE(run.get());
    // A second staging would have begun as the first's outcome went out.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(store.fetched(), (std::vector<std::string>{"/v2.6.0/checksums.txt", "/v2.6.0/checksums.txt.sig",
                                                         "/v2.6.0/tarnwick-strell-headless-linux-x64.zip"}));
    EXPECT_TRUE(logs.contains(Level::Info, "update staged; restarting to apply"));
    EXPECT_EQ(*restarts, 1);
    EXPECT_EQ(strell_test_support::read_text(root / "tarnwick-trial"), program);
    EXPECT_EQ(strell_test_support::read_text(root / "tarnwick"), "old program");
    EXPECT_EQ(sc::update::read_update_record(root),
              (sc::update::Journal{"2.5.3", "2.6.0", sc::update::UpdatePhase::pending, 0}));
}

}  // namespace
}  // namespace agent_loop
