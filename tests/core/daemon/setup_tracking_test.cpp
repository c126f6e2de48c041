/*
 * Checks how one set-up attempt is opened, given a path and closed, both in memory and in its file
 * under the root. The fixture holds the attempt, a manual clock and a fresh folder, and its
 * wrappers pass these to the functions under test. Each call may change the attempt, bring the
 * file into line and return an event to report. Turning analytics off silences the events but not
 * the saving. A path can only be chosen, and a deferral only reported, while an attempt is open.
 */
#include "core/daemon/setup_tracking.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/log/capture.hpp"
#include "core/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupTracking : public ::testing::Test {
protected:
    fs::path file() const { return paths::setup_attempt_file(root()); }
    const fs::path& root() const { return tmp_.path(); }

    // Reads the file afresh each time, so comparing the result with attempt_ shows that disk and
    // memory agree.
    std::optional<state::SetupAttempt> on_disk() const { return state::load_setup_attempt(root()); }

    // Puts raw bytes in place without the normal saving code, so the loader can be given text that
    // code would not produce.
    void write(const std::string& bytes) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    }

    std::optional<SetupEvent> open(const std::optional<std::string>& device = std::string("dev-1"),
                                   bool analytics = true) {
        // The 7 is the config version, which the attempt records when it starts.
        return open_setup_attempt(attempt_, root(), device, analytics, 7, clock_);
    }
    std::optional<SetupEvent> choose(std::string_view path, bool analytics = true) {
        return choose_setup_path(attempt_, root(), path, analytics, clock_);
    }
    std::optional<SetupEvent> close(bool deferred, bool analytics = true) {
        return close_setup_attempt(attempt_, root(), deferred, analytics, clock_);
    }

    strell_test_support::TempDir tmp_{"setup-tracking"};
    runtime::ManualClock clock_;
    std::optional<state::SetupAttempt> attempt_;
};

TEST_F(SetupTracking, OpeningTwiceContinuesOneAttempt) {
    auto opened = open();
    ASSERT_TRUE(attempt_);
    // The pattern is a random (version 4) UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(attempt_->id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << attempt_->id;
    EXPECT_EQ(attempt_->device_id, "dev-1");
    EXPECT_EQ(attempt_->started_ms, 1'700'000'000'000u);
    EXPECT_TRUE(attempt_->analytics_at_start);
    EXPECT_EQ(attempt_->config_version_at_start, 7u);
    EXPECT_FALSE(attempt_->setup_path);
    EXPECT_EQ(on_disk(), attempt_);
    EXPECT_EQ(opened, (SetupEvent{"strell_setup_opened", attempt_->id, std::nullopt, clock_.system_now()}));

    const std::string id = attempt_->id;
    // Time moves on so that a wrongly restarted attempt would show a later start as well as a new
    // id.
    clock_.advance(5s);
    EXPECT_FALSE(open());
    EXPECT_EQ(attempt_->id, id);
    EXPECT_EQ(attempt_->started_ms, 1'700'000'000'000u);

    EXPECT_NE(new_setup_attempt(std::nullopt, false, std::nullopt, clock_).id, id);
}

TEST_F(SetupTracking, OpeningStampsTheCurrentDeviceId) {
    open(std::nullopt);
    ASSERT_TRUE(attempt_);
    EXPECT_FALSE(attempt_->device_id);

    // Reopening reports nothing, since the attempt continues, yet the new device id is taken over
    // and saved.
    EXPECT_FALSE(open(std::string("dev-9")));
    EXPECT_EQ(attempt_->device_id, "dev-9");
    EXPECT_EQ(on_disk(), attempt_);

    // Unchanged: the file is not written again.
    fs::remove(file());
    EXPECT_FALSE(sync_setup_attempt_device(attempt_, root(), std::string("dev-9")));
    EXPECT_FALSE(fs::exists(file()));
    // Losing the device id counts as a change too, and saving it brings back the file removed
    // above.
    EXPECT_TRUE(sync_setup_attempt_device(attempt_, root(), std::nullopt));
    EXPECT_EQ(on_disk(), attempt_);

    std::optional<state::SetupAttempt> none;
    EXPECT_FALSE(sync_setup_attempt_device(none, root(), std::string("dev-9")));
}

TEST_F(SetupTracking, OnlyLocalOrCloudIsChosenOnce) {
    EXPECT_FALSE(choose("cloud"));  // nothing open
    open();
    // The match is exact: another case, a space at either end or an empty string leaves the path
    // unset.
    for (const char* ignored : {"Local", "local ", " cloud", "", "peer"}) {
        EXPECT_FALSE(choose(ignored)) << ignored;
        EXPECT_FALSE(attempt_->setup_path) << ignored;
    }
    EXPECT_FALSE(on_disk()->setup_path);

    clock_.advance(3s);
    auto chosen = choose("cloud");
    EXPECT_EQ(chosen, (SetupEvent{"device_setup_path_selected", attempt_->id, "cloud", clock_.system_now()}));
    EXPECT_EQ(on_disk()->setup_path, "cloud");
    EXPECT_FALSE(choose("cloud"));

    // Only repeating the same path is silent. Switching from cloud to local is reported and saved
    // again.
    EXPECT_TRUE(choose("local"));
    EXPECT_EQ(on_disk()->setup_path, "local");
}

TEST_F(SetupTracking, ClosingRemovesTheFile) {
    open();
    // A close that is not a deferral clears the attempt and its file but returns no event.
    EXPECT_FALSE(close(/*deferred=*/false));
    EXPECT_FALSE(attempt_);
    EXPECT_FALSE(fs::exists(file()));

    open();
    choose("local");
    // The id is copied first because closing empties attempt_.
    const std::string id = attempt_->id;
    auto deferred = close(/*deferred=*/true);
    EXPECT_EQ(deferred, (SetupEvent{"device_setup_deferred", id, std::nullopt, clock_.system_now()}));
    EXPECT_FALSE(fs::exists(file()));

    EXPECT_FALSE(close(/*deferred=*/true));  // nothing open any more
}

TEST_F(SetupTracking, WithoutAnalyticsTheAttemptRunsSilently) {
    EXPECT_FALSE(open(std::string("dev-1"), /*analytics=*/false));
    ASSERT_TRUE(attempt_);
    EXPECT_FALSE(attempt_->analytics_at_start);
    EXPECT_EQ(on_disk(), attempt_);
    // No event comes back, but the choice must still reach the file.
    EXPECT_FALSE(choose("local", false));
    EXPECT_EQ(on_disk()->setup_path, "local");
    EXPECT_FALSE(close(true, false));
    EXPECT_FALSE(attempt_);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SetupTracking, AFileThatCannotBeWrittenDoesNotStopTheSetUp) {
    log::Capture logs{"strell_core::state::setup_attempt"};
    // A file where the state folder belongs.
    std::ofstream(paths::state_dir(root())) << "x";
    EXPECT_TRUE(open());
    EXPECT_TRUE(attempt_);
    EXPECT_TRUE(choose("cloud"));
    // Opening and choosing each try to save once, which gives two warnings. Both still return
    // their events.
    EXPECT_EQ(logs.count("setup attempt not saved"), 2u) << logs.text();
    EXPECT_FALSE(close(false));
    // The attempt is dropped from memory even though removing its file failed.
    EXPECT_FALSE(attempt_);
    EXPECT_EQ(logs.count("setup attempt not removed"), 1u) << logs.text();
}

TEST_F(SetupTracking, LoadingTakesOneObjectAndNothingAfterIt) {
    // The device id and config version are left out, so a file without them must still load.
    const std::string object = R"({"id":"a1","started_ms":5,"analytics_at_start":true,"setup_path":"local"})";
    write(object + " \n\t");
    auto loaded = on_disk();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->setup_path, "local");

    // The loader has to look past the first object: a second object or stray text spoils the file,
    // while the white space above did not.
    for (const std::string& bad : {object + object, object + " x", object + "\n{}", std::string("")}) {
        write(bad);
        EXPECT_FALSE(on_disk()) << bad;
    }
}

}  // namespace
}  // namespace strell_core::daemon
