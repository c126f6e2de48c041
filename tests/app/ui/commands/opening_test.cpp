// The window, address, theme, start-at-login, quit and update commands, as
// the bridge hands them over, with a stand-in opener on the test PATH.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/ui/commands/opening.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/service.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace sc = strell_core;
using sc::log::Capture;
using sc::log::Level;
using strell_test_support::eventually;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::TestUi;
using strell_test_support::write_script;
using strell_test_support::write_text;

// An opener on a PATH of its own that writes each run's one argument as a
// line; Control's address pointed at a test host.
struct Opener {
    // The script appends, so the runs of one test pile up in a single file, and its count of
    // newlines is the number of runs that have finished writing.
    Opener() {
        write_script(bin.path() / "xdg-open", "printf '%s\\n' \"$1\" >> '" + (bin.path() / "runs").string() + "'\n");
    }
    // Waits until at least `expected` lines are there, then gives back the whole history since the
    // Opener was made, not just the newest run. If the wait runs out it still returns what came,
    // so the caller's comparison shows what is lacking.
    std::vector<std::string> opened(std::size_t expected) const {
        std::string text;
        eventually([&] {
            text = read_text(bin.path() / "runs");
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected;
        });
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Only text closed by a newline becomes a line. With "a\nb\n" the first newline is at 1,
        // giving "a" and start 2; the next is at 3, giving "b" and start 4, where nothing more is
        // found. A tail without its newline is dropped.
        for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }
    // Has to stay above `path`: members are initialised in the order they are declared, and `path`
    // reads this folder's name. Going the other way, the folder outlives the PATH entry that
    // points to it.
    TempDir bin{"strell-opener"};
    // The test's own folder comes first, so its xdg-open is found before one the system may have.
    // The system folders stay behind it for the shell that runs the script.
    ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
    ScopedEnv control{"TARNWICK_CONTROL_URL", "https://control.test/"};
};

// Changes only the device in a copy of the current status and sends the whole back, so the other
// fields keep their values. No id means no device at all, while an empty id is a device whose id
// is "", and the cases below try both.
void publish_device(TestUi& t, std::optional<std::string> id) {
    auto s = t.ui().status();
    if (id) s.device = sc::daemon::status::DeviceView{*id, std::nullopt};
    else s.device.reset();
    t.agent().status.send(s);
}

TEST(RoutingCommand, OpensTheDevicesRoutingPageOrControlAlone) {
    Opener opener;
    TestUi t;
    // Intents are matched by case: "manage" passes further down, "Manage" doesn't. As the opener's
    // history is compared from its first run, a page opened by one of these refused calls would
    // show up there as an extra line.
    for (const auto* bad : {R"({"intent":"Manage"})", R"({"intent":""})"})
        EXPECT_EQ(t.call("preferences", "open_control_routing", bad).error(), kUnknownRoutingIntent) << bad;

    struct Case {
        std::optional<std::string> device;
        std::string intent;
        std::string opened;
    };
    // An id goes into the address only if it is fit for a path: "dev-1_A" is, while a dot, a
    // non-ASCII letter or an empty id leads to Control's address alone. The intent is then dropped
    // too, and the call still answers "null".
    const std::vector<Case> cases = {
        {std::nullopt, "setup", "https://control.test"},
        {"dev-1_A", "manage", "https://control.test/devices/dev-1_A/routing?intent=manage"},
        {"dev.1", "manage", "https://control.test"},
        {"dév", "setup", "https://control.test"},
        {"", "setup", "https://control.test"},
    };
    // Grows by one address for each case, because opened() returns all runs so far: after the
    // second case both lists hold two lines.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        publish_device(t, c.device);
        EXPECT_EQ(*t.call("setup", "open_control_routing", R"({"intent":")" + c.intent + R"("})"), "null");
        expected.push_back(c.opened);
        // One at a time, so that the order is the calls'.
        EXPECT_EQ(opener.opened(expected.size()), expected) << c.device.value_or("no device");
    }

    ScopedEnv slashes("TARNWICK_CONTROL_URL", "https://control.test//");
    publish_device(t, "d1");
    EXPECT_EQ(*t.call("setup", "open_control_routing", R"({"intent":"setup"})"), "null");
    EXPECT_EQ(opener.opened(expected.size() + 1).back(), "https://control.test/devices/d1/routing?intent=setup");
}

TEST(VerificationCommand, OpensOnlyControlsOwnApprovalPages) {
    const auto refusal = [](std::string host) {
        return "Strell didn't open the approval page: it's on " + host +
               ", not on Control's address (control.test).";
    };
    struct Case {
        std::string url;
        std::optional<std::string> error;  // none: opened
    };
    const std::vector<Case> cases = {
        {"https://CONTROL.test/approve?c=1", std::nullopt},
        {"https://control.tarnwick.com/device", std::nullopt},
        {"HTTPS://control.test/approve", refusal("control.test")},
        {"https://me@control.test/approve", refusal("me@control.test")},
        {"https://control.test:443/approve", refusal("control.test:443")},
        {"https://evil.test/control.test", refusal("evil.test")},
        {"control.test/approve", refusal("control.test/approve")},
    };
    Opener opener;
    TestUi t;
    Capture logs{"tarnwick::ui::windows"};
    for (const auto& c : cases) {
        auto answer = t.call("setup", "open_verification", R"({"url":")" + c.url + R"("})");
        if (c.error) {
            EXPECT_EQ(answer.error(), *c.error);
            // The warning carries the address just as the page gave it, and Control's address
            // without its final slash.
            EXPECT_TRUE(logs.contains(Level::Warn, "approval page isn't on Control's address; not opened",
                                      {{"url", c.url}, {"control", "https://control.test"}}))
                << logs.text();
        } else {
            EXPECT_EQ(*answer, "null") << c.url;
        }
    }
    auto opened = opener.opened(2);
    // Each opener is a process of its own and may write in any order, so the lines are sorted
    // before comparing. Capitals sort before small letters, which puts "CONTROL" ahead of
    // "control".
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"https://CONTROL.test/approve?c=1", "https://control.tarnwick.com/device"}));
}

TEST(OpeningCommands, AnswerNullWhetherOrNotAnythingOpens) {
    TestUi t;
    {
        // Lives only in this block: at its end PATH and Control's address go back to what they
        // were, before the second half sets a PATH without an opener.
        Opener opener;
        for (const auto* name : {"open_control", "open_workspace", "open_logs"})
            EXPECT_EQ(*t.call("preferences", name, "{}"), "null") << name;
        auto opened = opener.opened(3);
        // The logs folder comes first after sorting, since "/" sorts before the "h" of the web
        // addresses.
        std::sort(opened.begin(), opened.end());
        EXPECT_EQ(opened, (std::vector<std::string>{sc::paths::logs_dir(t.root()).string(), "https://control.test",
                                                    "https://workspace.tarnwick.com"}));
        EXPECT_TRUE(std::filesystem::is_directory(sc::paths::logs_dir(t.root())));
    }
    TempDir empty("strell-no-opener");
    // This PATH holds nothing but an empty folder, not even the system's, so no xdg-open can be
    // found. The page gets the same "null" as before and can't tell the difference.
    ScopedEnv path("PATH", empty.path().string());
    for (const auto* name : {"open_control", "open_workspace", "open_logs"})
        EXPECT_EQ(*t.call("preferences", name, "{}"), "null") << name;
}

TEST(ThemeCommands, SetRefusesOtherWordsAndGetAnswersTheSettingInForce) {
    TestUi t;
    EXPECT_EQ(t.call("preferences", "set_theme", R"({"theme":"Dark"})").error(),
              "theme must be light, dark, or system");
    // Still the default: the refused "Dark" above stored nothing.
    EXPECT_EQ(*t.call("preferences", "get_theme", "{}"), R"("system")");
    EXPECT_EQ(*t.call("preferences", "set_theme", R"({"theme":"dark"})"), "null");
    {
        // "system" in the environment doesn't override a stored choice, so the stored "dark" is
        // answered. "light" below does override it, with the same "dark" still stored.
        ScopedEnv env("TARNWICK_THEME", "system");
        EXPECT_EQ(*t.call("preferences", "get_theme", "{}"), R"("dark")");
    }
    ScopedEnv env("TARNWICK_THEME", "light");
    EXPECT_EQ(*t.call("preferences", "get_theme", "{}"), R"("light")");
}

TEST(StartAtLogin, OnlyTheInstalledCopySwitchesAnExistingEntry) {
    TempDir home("strell-login");
    ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
    // Must come after XDG_CONFIG_HOME is set, because the path is worked out from it. Read
    // earlier, it would point into the real configuration folder instead of the temporary one.
    const auto entry = *sc::platform::logon_entry_path();

    // The test program isn't the installed copy: both refuse, nothing made.
    TestUi t;
    EXPECT_EQ(t.call("preferences", "run_at_login", "{}").error(), kOnlyInstalledStartsAtLogin);
    EXPECT_EQ(t.call("preferences", "set_run_at_login", R"({"enabled":true})").error(), kOnlyInstalledStartsAtLogin);
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Called directly, since the bridge can't get past the check for the installed copy here. The
    // first argument says that this is the installed copy and the last one whether to switch on or
    // off.
    EXPECT_EQ(set_run_at_login_answer(true, t.root(), true).error(), sc::platform::kNoLogonEntry);
    EXPECT_FALSE(std::filesystem::exists(entry)) << "never made here";
    EXPECT_EQ(run_at_login_answer(true).error(), sc::platform::kNoLogonEntry);

    write_text(entry, *sc::platform::logon_entry_text(t.root() / "tarnwick", t.root()));
    // The value_or fallback is the opposite of what is expected, here and below, so that an error
    // can't pass for the right answer.
    EXPECT_EQ(run_at_login_answer(true).value_or(false), true);
    ASSERT_TRUE(set_run_at_login_answer(true, t.root(), false));
    // Switching off keeps the file and marks it hidden; the entry isn't deleted, so it can be
    // switched on again.
    EXPECT_NE(read_text(entry).find("Hidden=true"), std::string::npos);
    EXPECT_EQ(run_at_login_answer(true).value_or(true), false);
    ASSERT_TRUE(set_run_at_login_answer(true, t.root(), true));
    EXPECT_EQ(run_at_login_answer(true).value_or(false), true);

    // An entry written elsewhere may say nothing of Hidden: it starts.
    write_text(entry, "[Desktop Entry]\nType=Application\nName=Tarnwick Strell\nExec=/opt/tarnwick run\n");
    EXPECT_EQ(run_at_login_answer(true).value_or(false), true);
    write_text(entry, "[Desktop Entry]\nType=Application\nExec=/opt/tarnwick run\nHidden=True\n");
    // "True" with a capital counts as hidden just like the "true" written by the switch itself.
    EXPECT_EQ(run_at_login_answer(true).value_or(true), false);
}

TEST(QuitAndUpdate, AskTheAgentAndAnswerAtOnce) {
    TestUi t;
    Capture logs{"tarnwick::ui"};
    const auto marker = sc::paths::open_preferences_marker(t.root());
    std::filesystem::create_directories(marker.parent_path());

    EXPECT_EQ(*t.call("preferences", "quit_app", "{}"), "null");
    EXPECT_EQ(*t.call("preferences", "quit_app", "{}"), "null");
    // Kept outside the lambda because try_recv takes a request off the queue: one found in an
    // early try must still be counted in a later one. Two calls have to give two requests; they
    // aren't merged.
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually([&] {
        while (auto r = t.agent().requests.try_recv()) seen.emplace_back(sc::daemon::local_request_name(*r));
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"Shutdown", "Shutdown"}));

    EXPECT_EQ(*t.call("preferences", "apply_update", "{}"), "null");
    EXPECT_TRUE(std::filesystem::exists(marker));
    // No waiting here, unlike for quit: the request is already queued when apply_update answers.
    auto r = t.agent().requests.try_recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<sc::daemon::local::UpdateApply>(*r));

    // A file where the state folder should be: no marker, the update still asked for.
    std::filesystem::remove_all(marker.parent_path());
    // With a plain file at the folder's path the marker can't be created inside it. That costs
    // only the reopened window, so it is logged at debug level and the page isn't told.
    write_text(marker.parent_path(), "not a folder");
    EXPECT_EQ(*t.call("preferences", "apply_update", "{}"), "null");
    EXPECT_TRUE(logs.find(Level::Debug, "the window won't open again after the update").has_value()) << logs.text();
    r = t.agent().requests.try_recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<sc::daemon::local::UpdateApply>(*r));
    // Puts the folder back, so that in the next part a missing marker is due to the stopped agent
    // and not to a path that can't be written.
    std::filesystem::remove(marker.parent_path());
    std::filesystem::create_directories(marker.parent_path());

    // The agent gone.
    { auto gone = std::move(t.agent().requests); }
    // The receiving end was moved into a local that ended with its block, which closes the
    // channel. An update that can't be asked for is an error and must leave no marker behind.
    EXPECT_EQ(t.call("preferences", "apply_update", "{}").error(), "channel closed");
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Quitting differs from updating: with the agent gone there is nothing left to stop, so the
    // answer stays "null" and the log alone tells.
    EXPECT_EQ(*t.call("preferences", "quit_app", "{}"), "null");
    EXPECT_TRUE(logs.wait_for("quit: the daemon has already stopped")) << logs.text();
}

}  // namespace
}  // namespace tarnwick::ui::commands
