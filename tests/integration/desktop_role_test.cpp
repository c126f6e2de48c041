// The real program started without a subcommand on a private display: a
// downloaded copy on a fresh device runs the desktop application itself; the
// installed copy supervises a desktop child with its tray icon, a second
// start of it brings the running one's window forward and ends, and Quit in
// the tray's menu ends both.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/integration/agent_harness.hpp"
#include "tests/support/desktop_shell.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/patience.hpp"

namespace {

using namespace agent_harness;

// How many children of `parent` run `program` (the web views' helper
// processes don't).
int program_children(std::uint32_t parent, const fs::path& program) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid != static_cast<pid_t>(parent) || state == 'Z') continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) == program) ++n;
    }
    return n;
}

class DesktopRole : public AgentRun {
protected:
    fs::path home = dir / "home";

    // The program with `args` after the root, on the test display unless
    // `display` is false (a remote shell or a service manager).
    platform::Child start_desktop(const fs::path& program, const fs::path& out, std::vector<std::string> args = {},
                                  bool display = true) {
        fs::create_directories(home);
        args.insert(args.begin(), {"--root", root.string()});
        platform::Command cmd(program, std::move(args));
        cmd.env = strell_test_support::ShellSession::get().env();
        if (!display) cmd.env["DISPLAY"] = std::nullopt;
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_DATA_HOME"] = (home / ".local/share").string();
        cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
        cmd.env["XDG_CACHE_HOME"] = (home / ".cache").string();
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        cmd.env["TARNWICK_SUPERVISED"] = std::nullopt;
        cmd.env["TARNWICK_VERSION_CHECK_URL"] = "http://127.0.0.1:9/latest-version";
        cmd.stdout_stream = platform::Stdio::append_to(out);
        cmd.stderr_stream = platform::Stdio::append_to(out);
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child) << child.error().message();
        return std::move(*child);
    }

    // The status once the agent has published its own of that edition.
    std::optional<std::string> wait_for_edition(const std::string& edition) {
        const strell_test_support::Deadline deadline(kAgentStart);
        while (!deadline.passed()) {
            auto r = ask(socket(), "\"Status\"\n");
            if (r && r->find(R"("edition":")" + edition + "\"") != std::string::npos) return r;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    std::optional<std::string> wait_for_desktop_status() { return wait_for_edition("desktop"); }

    // The installed copy of a device that is set up: no window opens at
    // start. Control and the router are where nobody listens.
    fs::path install_set_up_copy() {
        fs::create_directories(root);
        const fs::path installed = root / "tarnwick";
        fs::copy_file(TARNWICK_BINARY, installed);
        strell_test_support::write_text(root / "session.json",
                                        strell_test_support::session_json("d1", "http://127.0.0.1:9"));
        return installed;
    }

    // The app as its login entry starts it ("tarnwick run --root R" in the
    // graphical session): true once the agent answers inside the desktop and
    // the panel has its tray item.
    bool start_from_login_entry(const fs::path& installed, strell_test_support::TrayWatcher& panel, const fs::path& out) {
        agent = start_desktop(installed, out, {"run"});
        return wait_for_desktop_status() && panel.wait_event("registered");
    }

    void TearDown() override {
        // Agents an install started from the login entry run on their own.
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) == root / "tarnwick")
                ::kill(static_cast<pid_t>(std::stol(e.path().filename().string())), SIGKILL);
        }
        if (agent && !agent->status()) {
            // The desktop and its web processes share the program's group.
            ::kill(-static_cast<pid_t>(agent->pid()), SIGKILL);
            (void)agent->wait();
        }
        agent.reset();
    }
};

TEST_F(DesktopRole, ADownloadedCopyOnAFreshDeviceRunsTheApplicationItself) {
    const fs::path out = dir / "out.txt";
    agent = start_desktop(TARNWICK_BINARY, out);
    ASSERT_TRUE(wait_for_desktop_status()) << slurp(out);
    EXPECT_EQ(program_children(agent->pid(), TARNWICK_BINARY), 0) << "no supervised child";
    ask(socket(), "\"Shutdown\"\n");
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << slurp(out);
}

// The preferences windows shown on the shared display.
long preferences_shown() {
    const auto titles = strell_test_support::ShellSession::get().shown_window_titles();
    return std::count(titles.begin(), titles.end(), "Tarnwick Strell");
}

TEST_F(DesktopRole, TheInstalledCopySupervisesADesktopChildAndASecondStartShowsIt) {
    const fs::path installed = install_set_up_copy();
    strell_test_support::TrayWatcher panel;
    const fs::path out = dir / "out.txt";
    agent = start_desktop(installed, out);
    ASSERT_TRUE(wait_for_desktop_status()) << slurp(out);
    EXPECT_EQ(program_children(agent->pid(), installed), 1) << "the supervisor's desktop child";
    ASSERT_TRUE(panel.wait_event("registered")) << slurp(out);
    EXPECT_EQ(preferences_shown(), 0);

    auto second = start_desktop(installed, dir / "second.txt");
    EXPECT_EQ(wait_exit(second, 60s), 0) << slurp(dir / "second.txt");
    EXPECT_FALSE(agent->try_wait().value_or(std::nullopt)) << "the first one runs on";
    // The running one shows its window.
    EXPECT_TRUE(panel.eventually([] { return preferences_shown() == 1; })) << slurp(out);

    // Quit from the tray's menu ends the child and the supervisor with it.
    std::optional<std::int64_t> quit;
    ASSERT_TRUE(panel.eventually([&] {
        auto item = panel.item();
        if (item.contains("menu")) quit = strell_test_support::menu_item_id(item.at("menu"), "Quit");
        return quit.has_value();
    }));
    ASSERT_FALSE(panel.click(*quit).contains("error"));
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << slurp(out);
    EXPECT_TRUE(panel.wait_event("gone"));
}

TEST_F(DesktopRole, TheLoginEntrysStartBringsUpTheTrayAndASecondStartShowsTheWindow) {
    const fs::path installed = install_set_up_copy();
    strell_test_support::TrayWatcher panel;
    const fs::path out = dir / "out.txt";
    ASSERT_TRUE(start_from_login_entry(installed, panel, out)) << slurp(out);
    EXPECT_EQ(preferences_shown(), 0);

    auto second = start_desktop(installed, dir / "second.txt");
    EXPECT_EQ(wait_exit(second, 60s), 0) << slurp(dir / "second.txt");
    EXPECT_TRUE(panel.eventually([] { return preferences_shown() == 1; })) << slurp(out);
    ask(socket(), "\"Shutdown\"\n");
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << slurp(out);
}

TEST_F(DesktopRole, WithoutADisplayTheAgentRunsAloneUntilTheAppIsStartedAndTakesOver) {
    const fs::path installed = install_set_up_copy();
    const fs::path out = dir / "out.txt";
    platform::Child alone = start_desktop(installed, out, {"run"}, /*display=*/false);
    ASSERT_TRUE(wait_for_edition("headless")) << slurp(out);
    const std::string said = "no display to show the desktop on; the agent runs without it";
    EXPECT_TRUE(strell_test_support::eventually([&] { return slurp(root / "logs" / "agent.log").find(said) != std::string::npos; }))
        << slurp(root / "logs" / "agent.log");

    // The app, started from the menu: the lone agent hands over, and the
    // desktop comes up with the agent inside.
    strell_test_support::TrayWatcher panel;
    agent = start_desktop(installed, dir / "app.txt");
    EXPECT_EQ(wait_exit(alone, 60s), 0) << slurp(out);
    ASSERT_TRUE(wait_for_desktop_status()) << slurp(dir / "app.txt");
    ASSERT_TRUE(panel.wait_event("registered")) << slurp(dir / "app.txt");
    EXPECT_TRUE(panel.eventually([] { return preferences_shown() == 1; })) << slurp(dir / "app.txt");
    EXPECT_EQ(log_count(said), 1u) << "said once";
    ask(socket(), "\"Shutdown\"\n");
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << slurp(dir / "app.txt");
}

// A session that ended left the agent running without its desktop: the
// next login's entry brings the desktop up with the agent inside, where it
// ended with "already running".
TEST_F(DesktopRole, TheLoginEntrysStartBesideALoneAgentBringsUpTheDesktop) {
    const fs::path installed = install_set_up_copy();
    const fs::path out = dir / "out.txt";
    platform::Child alone = start_desktop(installed, out, {"run"}, /*display=*/false);
    ASSERT_TRUE(wait_for_edition("headless")) << slurp(out);

    strell_test_support::TrayWatcher panel;
    agent = start_desktop(installed, dir / "login.txt", {"run"});
    EXPECT_EQ(wait_exit(alone, 60s), 0) << slurp(out);
    ASSERT_TRUE(wait_for_desktop_status()) << slurp(dir / "login.txt");
    ASSERT_TRUE(panel.wait_event("registered")) << slurp(dir / "login.txt");
    EXPECT_EQ(slurp(dir / "login.txt").find("already running"), std::string::npos) << slurp(dir / "login.txt");
    // As at any login, no window opens.
    EXPECT_EQ(preferences_shown(), 0);
    ask(socket(), "\"Shutdown\"\n");
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << slurp(dir / "login.txt");
}

TEST_F(DesktopRole, AnotherCopyOnADeviceWithAnInstalledCopyTakesItsPlaceAndOpensItsWindow) {
    fs::create_directories(root);
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), root / "tarnwick");
    strell_test_support::write_text(root / "session.json", strell_test_support::session_json("d1", "http://127.0.0.1:9"));
    const fs::path out = dir / "out.txt";
    platform::Child installer = start_desktop(TARNWICK_BINARY, out);
    ASSERT_EQ(wait_exit(installer, 60s), 0) << slurp(out);
    EXPECT_NE(slurp(out).find("Tarnwick Strell installed and starting.\n"), std::string::npos) << slurp(out);
    EXPECT_EQ(slurp(root / "tarnwick"), slurp(TARNWICK_BINARY));
    // The login entry's start: the agent answers on its pipe, and the person
    // who opened the app sees its window, not the tray alone.
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_TRUE(strell_test_support::eventually([] { return preferences_shown() == 1; }, 60s)) << slurp(out);
    ask(socket(), "\"Shutdown\"\n");
}

// The app runs (here from its login entry, with its tray alone) and the
// person opens it again from the program they downloaded, of the same
// version: its window comes forward; nothing stops, nothing is installed.
TEST_F(DesktopRole, AnotherCopyOfTheSameVersionWhileTheAppRunsShowsItsWindow) {
    const fs::path installed = install_set_up_copy();
    strell_test_support::TrayWatcher panel;
    const fs::path out = dir / "out.txt";
    ASSERT_TRUE(start_from_login_entry(installed, panel, out)) << slurp(out);
    EXPECT_EQ(preferences_shown(), 0);

    auto again = start_desktop(TARNWICK_BINARY, dir / "again.txt");
    EXPECT_EQ(wait_exit(again, 60s), 0) << slurp(dir / "again.txt");
    EXPECT_EQ(slurp(dir / "again.txt").find("installed and starting"), std::string::npos) << slurp(dir / "again.txt");
    EXPECT_TRUE(panel.eventually([] { return preferences_shown() == 1; })) << slurp(out);
    EXPECT_FALSE(agent->try_wait().value_or(std::nullopt)) << "the app runs on";
    EXPECT_FALSE(panel.events("gone").size()) << "its tray icon stayed";
    ask(socket(), "\"Shutdown\"\n");
    EXPECT_EQ(wait_exit(*agent, 60s), 0) << slurp(out);
}

}  // namespace
