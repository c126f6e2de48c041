// The set-up window's notices and its end, the device removal, and what set-up
// completion leaves behind at the end of a set-up run.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/ui/setup_completion.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/patience.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace fs = std::filesystem;
namespace sc = strell_core;
namespace local = sc::daemon::local;
using namespace std::chrono_literals;
using strell_test_support::eventually;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using strell_test_support::TestUi;
using strell_test_support::write_script;

// The write returns an error or nothing, hence ASSERT_FALSE for success. A failure here ends only
// this helper, not the test that called it, which goes on without a session.
void write_device_session(const fs::path& root, const std::string& api_url) {
    ASSERT_FALSE(sc::fsutil::write_file_creating_dirs(sc::paths::session_file(root),
                                                       strell_test_support::session_json("d0", api_url)));
}

TEST(SetupNotices, EachGoesToTheAgentAsGivenOrSaysTheAgentIsGone) {
    TestUi t;
    EXPECT_EQ(*t.call("setup", "setup_opened", "{}"), "null");
    EXPECT_EQ(*t.call("setup", "setup_path_selected", R"({"path":"later"})"), "null");
    EXPECT_EQ(*t.call("setup", "setup_left", R"({"deferred":true})"), "null");
    // Taken in three separate statements, so that a, b and c follow the order of the calls. The
    // test stops unless all three are there, because they are dereferenced next.
    auto a = t.agent().requests.try_recv();
    auto b = t.agent().requests.try_recv();
    auto c = t.agent().requests.try_recv();
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(std::holds_alternative<local::SetupStarted>(*a));
    EXPECT_EQ(std::get<local::SetupPathChosen>(*b).path, "later");
    EXPECT_TRUE(std::get<local::SetupLeft>(*c).deferred);

    { auto gone = std::move(t.agent().requests); }
    // The block above destroyed the receiving end. These notices pass the failed send on to the
    // page, where quit_app would answer "null".
    EXPECT_EQ(t.call("setup", "setup_opened", "{}").error(), "channel closed");
    EXPECT_EQ(t.call("setup", "setup_path_selected", R"({"path":"local"})").error(), "channel closed");
    EXPECT_EQ(t.call("setup", "setup_left", R"({"deferred":false})").error(), "channel closed");
}

TEST(FinishSetup, OpensThePreferencesHereOrLeavesTheMarkerForTheInstalledCopy) {
    for (const bool setup_run : {false, true}) {
        SCOPED_TRACE(setup_run);
        TestUi t(std::nullopt, setup_run);
        // finish_setup needs an open set-up window to close; the toolkit's log is searched for
        // that at the end.
        WindowSpec setup;
        setup.label = "setup";
        setup.page = "setup.html";
        ASSERT_FALSE(t.toolkit.create_window(setup, {}));
        EXPECT_EQ(*t.call("setup", "finish_setup", "{}"), "null");
        // The command answers before the windows change: that work waits as toolkit jobs until the
        // test runs them. Checked any earlier, neither the marker nor the preferences window could
        // be relied on.
        ASSERT_TRUE(eventually([&] { return t.toolkit.run_jobs() > 0; }, 2s));
        // Exactly one of the two must happen. A set-up run leaves the marker and opens no window,
        // any other run opens the window and leaves no marker.
        EXPECT_EQ(fs::exists(sc::paths::open_preferences_marker(t.root())), setup_run);
        EXPECT_EQ(t.toolkit.window("preferences").has_value(), !setup_run);
        const auto log = t.toolkit.log();
        EXPECT_NE(std::find(log.begin(), log.end(), "close setup"), log.end());
    }
}

TEST(UninstallDevice, StartsTheInstalledProgramWithUninstallAndDoesNotWaitForIt) {
    TempDir elsewhere("strell-running");
    // Builds a script that writes down its argument count, its arguments and where its three
    // standard streams lead. The text goes to a .tmp file that is then renamed, so a test waiting
    // for the final name never reads half of it.
    const auto record = [](const fs::path& out) {
        // `$$` is the script's own process even inside `$(...)`. readlink's own output there is a
        // pipe, so asking about /proc/self would report that instead of the script's stream.
        return "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$#\" \"$@\" \"$links\" > '" + out.string() + ".tmp'\n"
               "mv '" + out.string() + ".tmp' '" + out.string() + "'\nsleep 3\n";
    };
    const fs::path running = write_script(elsewhere / "running", record(elsewhere / "running.args"));
    ShellSettings settings;
    // Names a script as the running program, so that the fallback starts something that only
    // records how it was called.
    settings.commands.running_program = [running] { return std::optional<fs::path>(running); };

    // The installed program when it is a file there.
    {
        TestUi t(std::nullopt, false, settings);
        const fs::path args = t.root() / "installed.args";
        // Both programs could be started here, and each records to a file of its own, so the file
        // that appears shows which was chosen.
        write_script(sc::paths::installed_exe_path(t.root()), record(args));
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(*t.call("preferences", "uninstall_device", "{}"), "null");
        EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(10s));
        ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
        // One argument, "uninstall", and all three streams on /dev/null: the started program holds
        // on to none of the app's own.
        EXPECT_EQ(read_text(args), "1\nuninstall\n/dev/null\n/dev/null\n/dev/null\n");
    }
    // A folder there: the running program.
    {
        TestUi t(std::nullopt, false, settings);
        // Something at the installed path isn't enough, it has to be a file; a folder makes the
        // command fall back to the running program.
        fs::create_directories(sc::paths::installed_exe_path(t.root()));
        EXPECT_EQ(*t.call("preferences", "uninstall_device", "{}"), "null");
        ASSERT_TRUE(eventually([&] { return fs::exists(elsewhere / "running.args"); }));
        // The first 12 characters are the count and the argument: "1", a newline, the nine letters
        // of "uninstall" and a newline. The streams were checked in the block above.
        EXPECT_EQ(read_text(elsewhere / "running.args").substr(0, 12), "1\nuninstall\n");
    }
    // A program that can't be started answers why.
    {
        ShellSettings missing;
        // The fresh root has no installed program either, so the command is left with this path,
        // where nothing exists.
        missing.commands.running_program = [&elsewhere] { return std::optional<fs::path>(elsewhere / "none"); };
        TestUi t(std::nullopt, false, missing);
        auto failed = t.call("preferences", "uninstall_device", "{}");
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().find("none"), std::string::npos) << failed.error();
    }
}

TEST(UninstallDevice, ASetupRunDeregistersRemovesTheSessionAndStopsTheAgent) {
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        HttpStandIn control;
        control.on("DELETE", "/agent/d0", StandInReply::status(204));
        std::string base = control.base_url();
        std::optional<HttpStandIn> gone;
        if (!reachable) {
            // Starting a server and stopping it gives an address that was just in use and now
            // refuses connections. The address is copied out first, since it can't be asked for
            // after the reset.
            gone.emplace();
            base = gone->base_url();
            gone.reset();  // nobody listens there now
        }
        // In a set-up run the command does the removal itself instead of starting a program with
        // "uninstall".
        TestUi t(std::nullopt, true);
        write_device_session(t.root(), base);
        sc::log::Capture logs{"tarnwick::ui::commands"};
        EXPECT_EQ(*t.call("setup", "uninstall_device", "{}"), "null");
        std::optional<sc::daemon::LocalRequest> r;
        // The removal goes on after the answer. The request is kept in `r` from within the
        // condition, because a second try_recv wouldn't find it again.
        ASSERT_TRUE(eventually([&] { return (r = t.agent().requests.try_recv()).has_value(); }, 30s));
        EXPECT_TRUE(std::holds_alternative<local::Shutdown>(*r));
        // Checked without waiting once Shutdown has arrived, so the session file must be gone
        // before the agent is asked to stop.
        EXPECT_FALSE(fs::exists(sc::paths::session_file(t.root())));
        if (reachable) {
            ASSERT_EQ(control.requests().size(), 1u);
            EXPECT_EQ(control.requests()[0].method, "DELETE");
            EXPECT_EQ(*control.requests()[0].header("Authorization"), "Bearer key-d0");
        } else {
            // An unreachable Control doesn't hold the removal up: the session is removed and the
            // agent stopped all the same, and the warning says what is left to do by hand.
            EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "could not deregister; remove this device in Control"));
        }
    }
}

TEST(SetupCompletion, InstallsRemovesOrLeavesAloneByWhatTheSessionSays) {
    enum class Stored { None, Good, Damaged };
    struct Case {
        Stored stored;
        bool root_was_new;
        bool install_fails;
        std::vector<std::string> steps;  // what completion asked for, in order
        std::string logged;
    };
    // Without a session the web data goes, and the root as well, but only if this run created it.
    // A damaged session leaves both alone, as it can't be told whether the device was registered.
    // With a good one the program is installed, and a failed install shows a box but removes
    // nothing.
    const std::vector<Case> cases = {
        {Stored::None, true, false, {"remove root", "remove web"},
         "setup closed before registering; removing what it created"},
        {Stored::None, false, false, {"remove web"}, "setup closed before registering; removing what it created"},
        {Stored::Damaged, true, false, {}, "session unreadable after setup; leaving the files in place"},
        {Stored::Good, true, false, {"install /downloads/tarnwick"}, "setup finished; installed and handed over"},
        {Stored::Good, true, true,
         {"install /downloads/tarnwick",
          "box Tarnwick Strell could not finish installing.\n\nio: could not replace the program"},
         "install after setup failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        TempDir root("strell-finish");
        if (c.stored == Stored::Good) write_device_session(root.path(), "http://127.0.0.1:9");
        if (c.stored == Stored::Damaged) {
            // A lone brace is JSON cut short: the file is there but can't be read, which must not
            // be taken for a missing session.
            ASSERT_FALSE(sc::fsutil::write_file_creating_dirs(sc::paths::session_file(root.path()), "{"));
        }
        // The hooks all write to this one list, so comparing it checks the order between different
        // kinds of step and that no extra one was taken.
        std::vector<std::string> steps;
        SetupCompletionSteps hooks;
        hooks.install = [&](const fs::path& program, const fs::path& at) -> sc::Result<void> {
            EXPECT_EQ(at, root.path());
            steps.push_back("install " + program.string());
            if (c.install_fails) return sc::unexpected(sc::CoreError::other("io: could not replace the program"));
            return {};
        };
        hooks.schedule_removal = [&](const fs::path& folder) {
            // A folder that is neither of the two expected ones is recorded by its path, so an
            // unexpected removal shows up by name in the failed comparison.
            steps.push_back(folder == root.path() ? "remove root" : folder == "/data/web" ? "remove web" : folder.string());
        };
        hooks.show_error_box = [&](const std::string& text) { steps.push_back("box " + text); };
        hooks.web_data_dir = fs::path("/data/web");
        sc::log::Capture logs{"tarnwick::ui"};
        finish_setup_run(root.path(), SetupRun{"/downloads/tarnwick", c.root_was_new}, hooks);
        // The steps are compared as soon as the call returns, so the hooks must have run by then;
        // only the log line is given time to arrive.
        EXPECT_EQ(steps, c.steps);
        EXPECT_TRUE(logs.wait_for(c.logged, 1s));
    }
}

}  // namespace
}  // namespace tarnwick::ui::commands
