// The desktop session's services as the shell meets them on the bus: the
// tray icon as a panel sees it through the stand-in StatusNotifierWatcher
// (the item, its title, image and dbusmenu, the menu following the status,
// clicks through dbusmenu, the item leaving before the process ends), and a
// file shown selected by the session's file manager.

#include <gtest/gtest.h>

#include "app/ui/tray.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "tests/app/ui/shell/shell_fixture.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/png_reader.hpp"
#include "tests/support/status_models.hpp"
#include "tests/support/patience.hpp"

namespace {

using namespace shell_fixture;
using namespace std::chrono_literals;
namespace sc = strell_core;
namespace fs = std::filesystem;
using sc::daemon::status::Phase;
using strell_test_support::menu_item_id;
using strell_test_support::menu_labels;
using strell_test_support::TrayWatcher;

json::object tray_shell_request(Phase phase, std::vector<sc::daemon::status::ModelView> models) {
    sc::daemon::status::StatusSnapshot s;
    s.phase = phase;
    s.transport_connected = true;
    s.device = sc::daemon::status::DeviceView{"dev-1", std::string("Desk")};
    s.models = std::move(models);
    return publish(s);
}

sc::daemon::status::ModelView tray_model(bool installed, bool serving) {
    return strell_test_support::status_model("p1", "Qwen", installed, serving);
}

// The item as the watcher reads it once `holds` is true of it.
json::object item_when(ShellRun& shell, TrayWatcher& watcher, const std::function<bool(const json::object&)>& holds) {
    json::object item;
    shell.eventually([&] {
        item = watcher.item();
        return !item.contains("error") && holds(item);
    });
    return item;
}

std::vector<std::string> labels_of(const json::object& item) { return menu_labels(item.at("menu")); }

// The desktop's color-scheme key in a settings file the shell reads and watches.
void write_scheme(const fs::path& config, const std::string& scheme) {
    strell_test_support::write_text(config / "glib-2.0/settings/keyfile",
                                    "[org/gnome/desktop/interface]\ncolor-scheme='" + scheme + "'\n");
}

// The windows' colour scheme says nothing of the panel's shade (a dark top
// bar beside light windows is the usual case): whatever it is, and however
// it changes, the mark stays the rimmed one that reads on either.
TEST(ShellTray, TheMarkReadsOnAnyPanelWhateverTheColourScheme) {
    strell_test_support::TempDir config("strell-tray-scheme");
    write_scheme(config.path(), "prefer-light");
    TrayWatcher watcher;
    auto options = with_session({"--tray"});
    options.env["GSETTINGS_BACKEND"] = "keyfile";
    options.env["XDG_CONFIG_HOME"] = config.path().string();
    ShellRun shell(options);
    ASSERT_TRUE(watcher.wait_event("registered")) << shell.stderr_text();
    auto icon_name = [&] {
        std::string name;
        shell.eventually([&] {
            auto item = watcher.item();
            if (item.contains("error")) return false;
            name = item.at("props").at("IconName").as_string();
            return true;
        });
        return name;
    };
    EXPECT_EQ(icon_name(), "strell-16-outlined") << watcher.item();
    write_scheme(config.path(), "prefer-dark");
    // The frames follow the change; the mark doesn't.
    ASSERT_TRUE(shell.eventually([&] {
        shell.call(open("preferences"));
        auto prefs = shell.window("preferences");
        return !prefs.is_null() && prefs.at("dark_frame").as_bool();
    })) << shell.log_text();
    EXPECT_EQ(icon_name(), "strell-16-outlined") << watcher.item();
}

TEST(ShellTray, TheItemRegistersAndItsMenuFollowsTheStatus) {
    TrayWatcher watcher;
    ShellRun shell(with_session({"--tray"}));
    ASSERT_TRUE(watcher.wait_event("registered")) << shell.stderr_text();
    auto item = item_when(shell, watcher, [](const json::object& i) { return !i.at("menu").as_array().empty(); });
    ASSERT_FALSE(item.contains("error")) << item;
    const auto& props = item.at("props").as_object();
    EXPECT_EQ(props.at("Title").as_string(), "Tarnwick Strell · Needs setup");
    EXPECT_EQ(props.at("Id").as_string(), "strell");
    EXPECT_EQ(labels_of(item), (std::vector<std::string>{"Set Up Strell…", "Quit"}));
    // The image the item names: with no scheme said, the rimmed mark at 16 px
    // that shows on a light and a dark panel.
    const std::string icon = std::string(props.at("IconThemePath").as_string()) + "/" +
                             std::string(props.at("IconName").as_string()) + ".png";
    auto png = strell_test_support::read_png(strell_test_support::read_text(icon));
    ASSERT_TRUE(png) << icon;
    EXPECT_EQ(png->width, 16u);
    EXPECT_LE(strell_test_support::ink_range(*png).min, 16);
    EXPECT_GE(strell_test_support::ink_range(*png).max, 249);

    shell.call(tray_shell_request(Phase::Deploying, {tray_model(false, false)}));
    // The menu and the title reach the watcher as separate signals: wait for both.
    item = item_when(shell, watcher, [](const json::object& i) {
        return labels_of(i).size() > 2 &&
               i.at("props").at("Title").as_string() == "Tarnwick Strell · Downloading Qwen, 40%";
    });
    EXPECT_EQ(labels_of(item), (std::vector<std::string>{"Desk — Connected to Control", "-", "Models[Qwen · downloading 40%]", "-",
                                                         "Open Strell", "Open Control", "Open a Workspace", "-",
                                                         "Quit"}));
    EXPECT_EQ(item.at("props").at("Title").as_string(), "Tarnwick Strell · Downloading Qwen, 40%");
    const auto download_line = menu_item_id(item.at("menu"), "Qwen · downloading 40%");

    // The download finishes: a new menu, with an item in the label's place.
    shell.call(tray_shell_request(Phase::Idle, {tray_model(true, false)}));
    item = item_when(shell, watcher, [](const json::object& i) {
        return menu_item_id(i.at("menu"), "○ Qwen · not serving, click to serve").has_value();
    });
    const auto ready_line = menu_item_id(item.at("menu"), "○ Qwen · not serving, click to serve");
    ASSERT_TRUE(ready_line);
    EXPECT_NE(ready_line, download_line);

    // It starts serving: the same entry, its label changed in place.
    shell.call(tray_shell_request(Phase::Serving, {tray_model(true, true)}));
    item = item_when(shell, watcher, [](const json::object& i) {
        return menu_item_id(i.at("menu"), "● Qwen · ready to serve").has_value();
    });
    EXPECT_EQ(menu_item_id(item.at("menu"), "● Qwen · ready to serve"), ready_line);

    // A click through dbusmenu reaches the agent as a toggle.
    ASSERT_FALSE(watcher.click(*ready_line).contains("error"));
    auto request = shell.wait_event("request");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("name").as_string(), "SetServing");
    EXPECT_EQ(request->at("pipeline_id").as_string(), "p1");
    EXPECT_FALSE(request->at("serve").as_bool());

    ASSERT_FALSE(watcher.click(*menu_item_id(item.at("menu"), "Open Strell")).contains("error"));
    EXPECT_TRUE(shell.wait_event("shown", "preferences"));
}

TEST(ShellTray, QuitFromTheMenuTakesTheItemOffBeforeTheProcessEnds) {
    TrayWatcher watcher;
    ShellRun shell(with_session({"--tray"}));
    ASSERT_TRUE(watcher.wait_event("registered"));
    auto item = item_when(shell, watcher, [](const json::object& i) { return !i.at("menu").as_array().empty(); });
    ASSERT_FALSE(watcher.click(*menu_item_id(item.at("menu"), "Quit")).contains("error"));
    EXPECT_EQ(shell.wait_exit(), 0);
    ASSERT_TRUE(watcher.wait_event("gone"));
    bool passive_first = false;
    for (const auto& e : watcher.events("signal"))
        if (e.at("name").as_string() == "NewStatus" && e.at("arg").as_string() == "Passive") passive_first = true;
    EXPECT_TRUE(passive_first) << "the item went passive while the process still ran";
}

// A Quit during a download ends it at once, and the download starts from
// nothing the next time: the session's notification says so before the end.
TEST(ShellTray, AQuitDuringADownloadSaysTheDownloadStartsAgainFromTheBeginning) {
    TrayWatcher watcher;
    ShellRun shell(with_session({"--tray"}));
    ASSERT_TRUE(watcher.wait_event("registered"));
    shell.call(tray_shell_request(Phase::Deploying, {tray_model(false, false)}));
    auto item = item_when(shell, watcher, [](const json::object& i) { return labels_of(i).size() > 2; });
    ASSERT_FALSE(watcher.click(*menu_item_id(item.at("menu"), "Quit")).contains("error"));
    const auto told = watcher.wait_event("notify");
    ASSERT_TRUE(told) << shell.stderr_text();
    EXPECT_EQ(told->at("app").as_string(), "Tarnwick Strell");
    EXPECT_EQ(told->at("summary").as_string(), "Tarnwick Strell is quitting");
    EXPECT_EQ(told->at("body").as_string(),
              "The download of Qwen stops, and starts again from the beginning the next time Strell runs.");
    EXPECT_EQ(shell.wait_exit(), 0);
}

TEST(ShellTray, ABusyMainThreadHoldsTheEndOnlyAsLongAsTheWait) {
    TrayWatcher watcher;
    ShellRun shell(with_session({"--tray", "--exit-wait-ms", "300"}));
    ASSERT_TRUE(watcher.wait_event("registered"));
    // The main thread sleeps far longer than the wait; the agent ends meanwhile.
    shell.call({{"op", "busy"}, {"ms", 30'000}}, 1ms);
    const auto start = std::chrono::steady_clock::now();
    shell.call({{"op", "end"}});
    EXPECT_EQ(shell.wait_exit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, strell_test_support::patience(20s));
}

TEST(ShellSession, AFileIsShownByTheFileManagerElseItsFolderOpens) {
    strell_test_support::TempDir bin("strell-shell-opener");
    strell_test_support::write_script(bin.path() / "xdg-open",
                                      "printf '%s\\n' \"$1\" >> '" + (bin.path() / "runs").string() + "'\n");
    const std::string path = bin.path().string() + ":/usr/bin:/bin";
    const fs::path file = bin.path() / "a folder" / "diagnostics.zip";
    {
        TrayWatcher file_manager(/*file_manager=*/true);
        ShellOptions o = with_session();
        o.env["PATH"] = path;
        ShellRun shell(o);
        shell.call({{"op", "show_file"}, {"path", file.string()}});
        auto shown = file_manager.wait_event("show_items");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->at("uris"), json::array{"file://" + bin.path().string() + "/a%20folder/diagnostics.zip"});
    }
    // No file manager on the bus: the folder opens, as one argument.
    ShellOptions o = with_session();
    o.env["PATH"] = path;
    ShellRun shell(o);
    shell.call({{"op", "show_file"}, {"path", file.string()}});
    EXPECT_TRUE(shell.eventually([&] {
        return strell_test_support::read_text(bin.path() / "runs") == (bin.path() / "a folder").string() + "\n";
    }));
}

}  // namespace
