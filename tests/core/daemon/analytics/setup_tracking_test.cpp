// The set-up window's attempt: opened once, its path chosen, left, and the
// events each step queues while analytics is on.

#include "core/daemon/analytics/setup_tracking.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/log/capture.hpp"
#include "tests/core/daemon/analytics/analytics_fixture.hpp"

namespace strell_core::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one set-up attempt through opening, choosing a path and leaving, and after the steps
// compares the attempt in memory, its file under the test's root and the names in the analytics
// queue. The helpers open, choose and leave each build a fresh scope from the fixture, so what
// carries over between steps lives in the fixture or on disk. A choice or a departure has an
// effect only while an attempt is open, and leaving ends it, so a test that goes on afterwards has
// to open again.
class SetupTracking : public analytics_fixture::AnalyticsSteps {
protected:
    fs::path file() const { return paths::setup_attempt_file(root); }
    std::optional<state::SetupAttempt> on_disk() const { return state::load_setup_attempt(root); }
    void write(const std::string& bytes) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    }
    void open() {
        auto s = scope();
        open_setup_attempt(s);
    }
    void choose(std::string_view path) {
        auto s = scope();
        select_setup_path(s, path);
    }
    void leave(bool deferred) {
        auto s = scope();
        leave_setup(s, deferred);
    }
};

TEST_F(SetupTracking, OpeningTwiceContinuesOneAttempt) {
    desired.routing_policy.emplace();
    // Set before the opening, which copies this 7 into the attempt as config_version_at_start.
    desired.routing_policy->meta = state::RoutingMeta{7, std::nullopt, std::nullopt, std::nullopt};
    open();
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(std::regex_match(attempt->id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << attempt->id;
    EXPECT_EQ(attempt->device_id, "d1");
    EXPECT_EQ(attempt->started_ms, 1'700'000'000'000u);
    EXPECT_TRUE(attempt->analytics_at_start);
    EXPECT_EQ(attempt->config_version_at_start, 7u);
    EXPECT_FALSE(attempt->setup_path);
    EXPECT_EQ(on_disk(), attempt);
    EXPECT_EQ(queued(), std::vector<std::string>{"strell_setup_opened"});
    EXPECT_EQ(saved().queue.size(), 1u);

    const std::string id = attempt->id;
    // Without this step a restarted attempt could not be told from a continued one: it would carry
    // 1'700'000'005'000 as its start.
    clock.advance(5s);
    open();
    EXPECT_EQ(attempt->id, id);
    EXPECT_EQ(attempt->started_ms, 1'700'000'000'000u);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(SetupTracking, OnlyLocalOrCloudIsChosenAndOnlyOnce) {
    choose("cloud");  // nothing open
    open();
    // The match is exact: another case, a space on either side, an empty name or an unknown one
    // leaves the path unset. None of them queues an event either, as the full list of names
    // further down shows.
    for (const char* ignored : {"Local", "local ", " cloud", "", "peer"}) {
        choose(ignored);
        EXPECT_FALSE(attempt->setup_path) << ignored;
    }
    EXPECT_FALSE(on_disk()->setup_path);
    choose("cloud");
    // Repeating the current choice queues nothing, so cloud, cloud, local gives two selection
    // events and not three.
    choose("cloud");
    EXPECT_EQ(on_disk()->setup_path, "cloud");
    choose("local");
    EXPECT_EQ(on_disk()->setup_path, "local");
    EXPECT_EQ(queued(), (std::vector<std::string>{"strell_setup_opened", "device_setup_path_selected",
                                                  "device_setup_path_selected"}));
    const auto& chosen = state.queue.back().properties;
    EXPECT_EQ(chosen.at("workflow_attempt_id").as_string(), attempt->id);
    EXPECT_EQ(chosen.at("setup_path"), "local");
    // Entry 0 is the opening, 1 the cloud choice and 2 the local one. Each of the two choices has
    // its own path_choice_id.
    EXPECT_NE(chosen.at("path_choice_id"), state.queue[1].properties.at("path_choice_id"));
}

TEST_F(SetupTracking, LeavingEndsTheAttemptAndADeferralIsReported) {
    open();
    leave(/*deferred=*/false);
    EXPECT_FALSE(attempt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(queued().size(), 1u);

    open();
    // Copied because leaving clears the attempt that holds it.
    const std::string id = attempt->id;
    leave(/*deferred=*/true);
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_EQ(queued().back(), "device_setup_deferred");
    EXPECT_EQ(state.queue.back().properties.at("workflow_attempt_id").as_string(), id);
    EXPECT_EQ(state.queue.back().properties.at("step_id"), "strell_choose");
    leave(/*deferred=*/true);  // nothing open any more
    // Opened, opened again, deferred: the last departure added nothing.
    EXPECT_EQ(queued().size(), 3u);
}

TEST_F(SetupTracking, WithoutAnalyticsTheAttemptRunsSilently) {
    consent(std::nullopt);
    open();
    ASSERT_TRUE(attempt);
    EXPECT_FALSE(attempt->analytics_at_start);
    choose("local");
    EXPECT_EQ(on_disk()->setup_path, "local");
    leave(true);
    EXPECT_FALSE(attempt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(state.queue.empty());
}

TEST_F(SetupTracking, AFileThatCannotBeWrittenDoesNotStopTheSetUp) {
    log::Capture logs{"strell_core::state::setup_attempt"};
    // Has to be in place before the opening, so that both saves fail, the one on opening and the
    // one on choosing.
    std::ofstream(paths::state_dir(root)) << "x";  // a file where the state folder belongs
    open();
    EXPECT_TRUE(attempt);
    choose("cloud");
    EXPECT_EQ(logs.count("setup attempt not saved"), 2u) << logs.text();
    leave(false);
    EXPECT_FALSE(attempt);
    // The attempt ends in memory even though its file could not be removed.
    EXPECT_EQ(logs.count("setup attempt not removed"), 1u) << logs.text();
}

TEST_F(SetupTracking, LoadingTakesOneObjectAndNothingAfterIt) {
    // Has no device_id and no config_version_at_start, and loads all the same.
    const std::string object = R"({"id":"a1","started_ms":5,"analytics_at_start":true,"setup_path":"local"})";
    write(object + " \n\t");
    auto loaded = on_disk();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->setup_path, "local");
    for (const std::string& bad : {object + object, object + " x", object + "\n{}", std::string("")}) {
        write(bad);
        EXPECT_FALSE(on_disk()) << bad;
    }
}

}  // namespace
}  // namespace strell_core::daemon
