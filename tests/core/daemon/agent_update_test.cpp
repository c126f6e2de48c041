// An update in the agent's run: the boot guard at start (before the
// test-crash marker, after the pipe is claimed), the confirmation on the
// housekeeping tick, and the commit at the end of a shutdown for an update.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <boost/asio/this_coro.hpp>

#include <thread>

#include "core/daemon/agent_loop.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/update/record.hpp"
#include "tests/core/update/record_print.hpp"

namespace agent_loop {
namespace {

namespace update = sc::update;
using update::Journal;
using update::UpdatePhase;
using strell_test_support::read_text;
using strell_test_support::write_text;

std::string own_version() { return std::string(daemon::agent_version()); }

class AgentUpdate : public AgentLoop {
protected:
    void put(const Journal& record) { ASSERT_TRUE(update::write_update_record(root, record)); }
    std::optional<Journal> record() const { return update::read_update_record(root); }

    // Ends a started run as the arm that learns of a staged update does:
    // its loop marked to restart for the update, then the shutdown.
    sc::Result<void> shut_down_for_update(daemon::DaemonContext started) {
        namespace loop_parts = daemon::agent_loop;
        auto shut = [&]() -> asio::awaitable<sc::Result<void>> {
            const auto ex = co_await asio::this_coro::executor;
            auto usage = std::move(*started.usage_receiver);
            started.usage_receiver.reset();
            auto outcomes = std::move(started.job_outcomes);
            started.job_outcomes.reset();
            auto engine_events = std::move(started.engine_events);
            started.engine_events.reset();
            daemon::LoopChannels channels{std::move(*incoming),
                                          runtime::channel<sc::platform::SessionEndNotice>(1).second,
                                          std::move(usage),
                                          std::nullopt,
                                          std::nullopt,
                                          std::move(outcomes),
                                          std::move(engine_events)};
            daemon::AgentEnv env{root, status, requests, true};
            loop_parts::Loop loop(rt.blocking(), std::move(env), settings, std::move(started), ex, std::move(channels),
                                  std::chrono::seconds(5), nullptr);
            loop.io = runtime::pool_executor(ex);
            loop.restart_for_update = true;
            sc::Result<void> ended = co_await loop_parts::shut_down(loop);
            co_return ended;
        };
        return rt.block_on(shut());
    }
};

TEST_F(AgentUpdate, BootGuardCountsTheStartBeforeTheTestCrashMarkerFailsIt) {
    put({"2.5.2", own_version(), UpdatePhase::pending, 2});
    write_text(root / "state" / "test-crash", own_version() + "\n");
    auto started = start_only();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "test-crash marker");
    EXPECT_EQ(record(), (Journal{"2.5.2", own_version(), UpdatePhase::pending, 3}));
}

TEST_F(AgentUpdate, AFailedBootGuardIsLoggedAndTheStartGoesOn) {
    write_text(root / "tarnwick", "new program");
    fs::create_directories(root / "previous" / "tarnwick" / "inside");  // nothing to put back
    put({"2.5.2", own_version(), UpdatePhase::pending, 3});
    Capture logs{"strell_core::daemon"};
    auto started = start_only();
    ASSERT_TRUE(started) << started.error().to_string();
    auto failed = logs.find(Level::Warn, "update boot guard failed");
    ASSERT_TRUE(failed) << logs.text();
    ASSERT_EQ(failed->fields.size(), 1u);
    EXPECT_EQ(failed->fields[0].first, "error");
    EXPECT_EQ(failed->fields[0].second.rfind("io: ", 0), 0u) << failed->fields[0].second;
    EXPECT_EQ(read_text(root / "tarnwick"), "new program");
    EXPECT_EQ(*restarts, 0);
    EXPECT_TRUE(fs::exists(root / "state" / "running"));
    started->pipe_stop.cancel();
}

TEST_F(AgentUpdate, AStartRefusedAsASecondAgentCountsNoStart) {
    put({"2.5.2", own_version(), UpdatePhase::pending, 0});
    start();
    ASSERT_TRUE(wait_for_first_status());
    EXPECT_EQ(record()->attempts, 1u);
    auto second = start_only();
    ASSERT_FALSE(second);
    EXPECT_EQ(record()->attempts, 1u);
}

TEST_F(AgentUpdate, TrialIsConfirmedOnceOnTheSixthHousekeepingPass) {
    settings.housekeeping_period = 200ms;
    write_text(root / "tarnwick", "old program");
    write_text(root / "tarnwick-trial", "new program");
    put({"2.5.2", own_version(), UpdatePhase::pending, 0});
    Capture logs{"strell_core::update"};
    const auto begun = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(logs.wait_for("update confirmed healthy", 20s)) << logs.text();
    // The first pass comes at once: five periods later at the earliest.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 5 * settings.housekeeping_period);
    EXPECT_TRUE(logs.contains(Level::Info, "update confirmed healthy", {{"from", "2.5.2"}, {"to", own_version()}}));
    // The program on trial took the installed one's place before the line
    // was logged; the record goes just after.
    EXPECT_EQ(read_text(root / "tarnwick"), "new program");
    EXPECT_FALSE(fs::exists(root / "tarnwick-trial"));
    EXPECT_TRUE(strell_test_support::eventually([&] { return !record(); }, 5s, 10ms));

    // The countdown ran once: a record that comes later waits for the next run.
    put({"2.5.2", own_version(), UpdatePhase::pending, 1});
    std::this_thread::sleep_for(10 * settings.housekeeping_period);
    EXPECT_EQ(logs.count("update confirmed healthy"), 1u);
    EXPECT_TRUE(record());
    EXPECT_TRUE(stop());
}

TEST_F(AgentUpdate, RolledBackRecordOutlivesTheCountdownAndTheStatusSaysSo) {
    settings.housekeeping_period = 50ms;
    const Journal rolled_back{own_version(), "2.6.0", UpdatePhase::rolled_back, 4, 1700000000};
    put(rolled_back);
    Capture logs{"strell_core::update"};
    start();
    ASSERT_TRUE(wait_for_first_status());
    std::this_thread::sleep_for(20 * settings.housekeeping_period);
    EXPECT_EQ(record(), rolled_back);
    EXPECT_EQ(logs.count("update confirmed healthy"), 0u);

    const daemon::status::StatusSnapshot shown = status.get();
    EXPECT_EQ(shown.update_rolled_back,
              (daemon::status::RolledBackUpdate{"2.6.0", own_version(), std::uint64_t{1700000000}}));
    EXPECT_EQ(shown.health.verdict, daemon::status::Verdict::Warnings);
    const std::string condition = "the update to 2.6.0 failed and was rolled back to " + own_version() +
                                  " at 2023-11-14T22:13:20Z; this device won't take 2.6.0 again";
    EXPECT_NE(std::find(shown.health.conditions.begin(), shown.health.conditions.end(), condition),
              shown.health.conditions.end())
        << daemon::status::debug_string(shown.health);
    EXPECT_NE(read_text(root / "state" / "status.json").find("\"update_rolled_back\""), std::string::npos);
    EXPECT_TRUE(stop());
}

// Only a start that ends without an orderly stop counts towards a rollback.
TEST_F(AgentUpdate, AnOrderlyStopGivesItsStartBack) {
    put({"2.5.2", own_version(), UpdatePhase::pending, 2});
    start();
    ASSERT_TRUE(wait_for_first_status());
    EXPECT_EQ(record()->attempts, 3u);
    EXPECT_TRUE(stop());
    EXPECT_EQ(record(), (Journal{"2.5.2", own_version(), UpdatePhase::pending, 2}));

    // A start that never stops in order keeps its count.
    auto unorderly = start_only();
    ASSERT_TRUE(unorderly) << unorderly.error().to_string();
    unorderly->pipe_stop.cancel();
    EXPECT_EQ(record(), (Journal{"2.5.2", own_version(), UpdatePhase::pending, 3}));
    EXPECT_EQ(*restarts, 0);
}

TEST_F(AgentUpdate, RunStartedWithoutARecordCountsNothingDown) {
    settings.housekeeping_period = 50ms;
    Capture logs{"strell_core::update"};
    start();
    ASSERT_TRUE(wait_for_first_status());
    // A record that appears during the run is left to the next run's countdown.
    const Journal trial{"2.5.2", own_version(), UpdatePhase::pending, 1};
    put(trial);
    std::this_thread::sleep_for(20 * settings.housekeeping_period);
    EXPECT_EQ(record(), trial);
    EXPECT_EQ(logs.count("update confirmed healthy"), 0u);
    EXPECT_TRUE(stop());
}

TEST_F(AgentUpdate, ShutdownForAnUpdatePutsTheStagedProgramOnTrialAndRestarts) {
    write_text(root / "tarnwick", "old program");
    auto started = start_only();
    ASSERT_TRUE(started) << started.error().to_string();
    // Staged during the run.
    write_text(root / "tarnwick-staged", "new program");
    Capture logs{"strell_core::daemon"};
    auto ended = shut_down_for_update(std::move(*started));
    EXPECT_TRUE(ended) << ended.error().to_string();
    EXPECT_TRUE(logs.contains(Level::Info, "committing staged update")) << logs.text();
    // The installed program stays the last confirmed one until the trial ends.
    EXPECT_EQ(read_text(root / "tarnwick"), "old program");
    EXPECT_EQ(read_text(root / "tarnwick-trial"), "new program");
    EXPECT_FALSE(fs::exists(root / "previous" / "tarnwick"));
    EXPECT_FALSE(fs::exists(root / "tarnwick-staged"));
    EXPECT_EQ(*restarts, 1);
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

TEST_F(AgentUpdate, FailedCommitEndsTheRunWithItsErrorAndNoRestart) {
    write_text(root / "tarnwick", "old program");
    auto started = start_only();
    ASSERT_TRUE(started) << started.error().to_string();
    auto ended = shut_down_for_update(std::move(*started));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), sc::CoreError::Kind::Io);
    EXPECT_NE(ended.error().to_string().find("tarnwick-staged"), std::string::npos) << ended.error().to_string();
    EXPECT_EQ(read_text(root / "tarnwick"), "old program");
    EXPECT_EQ(*restarts, 0);
}

}  // namespace
}  // namespace agent_loop
