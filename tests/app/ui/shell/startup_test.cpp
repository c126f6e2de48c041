// The desktop application's start and end on the real toolkit: the first
// window by session and marker, the installed copy's extras, a set-up run,
// the set-up window's end, the show-window counter and the agent's end.

#include <gtest/gtest.h>

#include <thread>

#include "tests/app/ui/shell/shell_fixture.hpp"

namespace {

using namespace shell_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the shell under different conditions, such as a stored, absent or unreadable session, an
// installed copy or no display, and checks which windows, extras, agent requests and exit codes
// follow. The options are complete before a ShellRun is built from them, as they shape its start;
// after that a test steers the shell through calls and waits for the events it records. Where a
// test needs several starts, each has its own block, so one shell is destroyed before the next
// begins. The marker's path is relative to the shell's root.
constexpr const char* kMarker = "state/open-preferences";

// Reads the recorded events afresh at each call and keeps their order, so a wait can call it until
// enough have come.
std::vector<std::string> extras(const ShellRun& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.events("extra")) out.emplace_back(e.at("name").as_string());
    return out;
}

TEST(ShellStartup, InstalledCopyWithoutASessionTurnsLoginStartOffAndOpensSetup) {
    ShellOptions o = without_session();
    o.files[kMarker] = "";
    o.installed = true;
    ShellRun shell(o);
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"setup"}) << "the marker opens no preferences";
    // The marker is used up even though it opened nothing, so it can't bring up the preferences at
    // a later start.
    EXPECT_FALSE(fs::exists(shell.root() / kMarker));
    // The window may show before both extras have run, so the test waits for two entries before it
    // compares names.
    ASSERT_TRUE(shell.eventually([&] { return extras(shell).size() == 2; }));
    auto ran = extras(shell);
    // Sorting makes the comparison independent of which extra ran first.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"command_on_path", "start_at_login_off"}));
    EXPECT_TRUE(fs::exists(shell.home() / ".local/share/applications/com.tarnwick.strell.desktop"));
}

TEST(ShellStartup, LoginStartThatWontTurnOffIsNotedAndStartUpGoesOn) {
    ShellOptions o = without_session({"--login-fails"});
    o.installed = true;
    ShellRun shell(o);
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    EXPECT_TRUE(shell.eventually([&] {
        return contains(shell.log_text(),
                        R"(DEBUG tarnwick::ui: start at login not turned off error="the entry is in the way")");
    })) << shell.log_text();
}

TEST(ShellStartup, TheFirstWindowFollowsTheSessionAndTheMarker) {
    {
        ShellOptions o = with_session();
        o.files[kMarker] = "";
        ShellRun shell(o);
        ASSERT_TRUE(shell.wait_event("shown", "preferences"));
        EXPECT_FALSE(fs::exists(shell.root() / kMarker));
    }
    {
        // A session and no marker: the tray alone.
        ShellRun shell(with_session());
        EXPECT_TRUE(shell.window_labels().empty());
    }
    {
        // A session that can't be read counts as present: no set-up, and an
        // installed copy leaves login start alone.
        ShellOptions o = without_session();
        // The file exists but doesn't parse, which sets this case apart from a device with no
        // session file.
        o.files["session.json"] = "{not json";
        o.installed = true;
        ShellRun shell(o);
        EXPECT_TRUE(shell.window_labels().empty());
        // No event tells that an extra won't come. The pause gives an unwanted start_at_login_off
        // time to be recorded; without it the check below could pass too early.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(extras(shell), std::vector<std::string>{"command_on_path"});
    }
}

TEST(ShellStartup, ASetupRunHasNoExtrasAndEndsWhenSetupCloses) {
    ShellRun shell(without_session({"--setup-run"}));
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    shell.call({{"op", "close"}, {"label", "setup"}});
    // Closing the window doesn't end the process by itself: the shell first asks the agent to shut
    // down, and the exit follows.
    ASSERT_TRUE(shell.wait_request("Shutdown"));
    EXPECT_EQ(shell.wait_exit(), 0);
    // Read after the exit, when no more extras can come, so the exact match also rules out the two
    // that an installed copy runs.
    EXPECT_EQ(extras(shell), std::vector<std::string>{"finish_setup_run"}) << "no PATH link, no login change";
    EXPECT_FALSE(fs::exists(shell.home() / ".local/share/applications/com.tarnwick.strell.desktop"));
}

TEST(ShellStartup, ClosingSetupOutsideASetupRunForgetsTheSignInAndTheAgentRunsOn) {
    ShellRun shell(without_session());
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    // With "set" the call plants a pending sign-in; without it, as after the close, it only
    // reports whether one is left.
    EXPECT_TRUE(shell.call({{"op", "pending"}, {"set", true}}).at("pending").as_bool());
    shell.call({{"op", "close"}, {"label", "setup"}});
    ASSERT_TRUE(shell.wait_event("closed", "setup"));
    EXPECT_FALSE(shell.call({{"op", "pending"}}).at("pending").as_bool());
    // Nothing asked of the agent but the set-up page's own notice that it
    // opened, when the page got that far.
    for (const auto& e : shell.events("request")) EXPECT_EQ(e.at("name").as_string(), "SetupStarted");
    // An empty result means the process hadn't ended within 500 ms.
    EXPECT_FALSE(shell.wait_exit(500ms)) << "still running";
}

TEST(ShellStartup, TheShowWindowCounterOpensSetupOrThePreferencesByPhase) {
    ShellRun shell(with_session());
    shell.call({{"op", "raise"}});
    // The device has a session, yet set-up opens: the counter goes by the agent's phase, not by
    // the session file.
    ASSERT_TRUE(shell.wait_event("shown", "setup")) << "the initial phase needs set-up";
    shell.call({{"op", "close"}, {"label", "setup"}});
    ASSERT_TRUE(shell.wait_event("closed", "setup"));
    // With the phase now idle, the same raise request leads to the preferences.
    shell.call({{"op", "publish"}, {"snapshot", json::parse(R"({"version":"2.5.3","phase":"idle","engines":[]})")}});
    shell.call({{"op", "raise"}});
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    // Still one set-up window in all, so the second raise didn't make another.
    EXPECT_TRUE(shell.events("created", "setup").size() == 1u);
}

TEST(ShellStartup, WithoutADisplayTheStartEndsBeforeTheAgentRuns) {
    ShellOptions o = with_session();
    o.env["DISPLAY"] = std::nullopt;
    // This start never becomes ready, so the test waits for the start_failed event instead.
    o.wait_ready = false;
    ShellRun shell(o);
    auto failed = shell.wait_event("start_failed");
    ASSERT_TRUE(failed) << shell.stderr_text();
    EXPECT_EQ(failed->at("error").as_string(), "cannot open the display");
    EXPECT_EQ(shell.wait_exit(), 1);
    // The next test finds this same line in the log of a normal start, so its absence here means
    // that the agent never ran.
    EXPECT_FALSE(contains(shell.log_text(), "stand-in agent started"));
}

TEST(ShellStartup, TheProcessEndsWithTheAgent) {
    {
        ShellRun shell(with_session());
        shell.call({{"op", "end"}});
        EXPECT_EQ(shell.wait_exit(), 0);
        EXPECT_TRUE(contains(shell.log_text(), "stand-in agent started"));
    }
    {
        ShellRun shell(with_session());
        shell.call({{"op", "end"}, {"error", "the disk is full"}});
        // An agent that ends with an error turns the exit code from 0 to 1, and the log carries
        // its text.
        EXPECT_EQ(shell.wait_exit(), 1);
        EXPECT_TRUE(contains(shell.log_text(), R"(ERROR tarnwick::ui: daemon failed error="the disk is full")"))
            << shell.log_text();
    }
}

}  // namespace
