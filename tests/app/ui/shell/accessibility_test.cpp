// What a screen reader is told of the desktop, read over the session's
// accessibility bus (AT-SPI) under the test display: the preferences' boxes
// and disclosures named apart and saying their state, and the connect
// prompt's bubble announced as a notification, named apart from the
// preferences, and reached from the tray's menu with the keyboard's focus.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/daemon/status/snapshot.hpp"
#include "tests/app/ui/shell/shell_fixture.hpp"

namespace {

using namespace shell_fixture;
namespace sc = strell_core;
namespace fs = std::filesystem;
namespace platform = strell_core::platform;
namespace st = strell_core::daemon::status;
using strell_test_support::menu_item_id;
using strell_test_support::TrayWatcher;

json::value a11y_tree();

// The shell with its accessibility bridge on, which the other tests leave
// off. The session's accessibility bus is started first (a reader's first
// call starts it): a web view's page process that finds none at its start
// tells nobody of the page.
ShellOptions a11y_on(ShellOptions o) {
    (void)a11y_tree();
    o.env["NO_AT_BRIDGE"] = std::nullopt;
    o.env["GTK_A11Y"] = std::nullopt;
    return o;
}

// The application's objects of those roles as a screen reader reads them.
json::value a11y_tree() {
    platform::Command cmd(fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / "strell_atspi_reader",
                          {"com.tarnwick.strell", "frame", "notification", "push button", "check box"});
    cmd.env = strell_test_support::ShellSession::get().env();
    cmd.stdout_stream = platform::Stdio::pipe();
    cmd.stderr_stream = platform::Stdio::inherit();
    auto child = platform::spawn(cmd);
    if (!child) return nullptr;
    auto out = child->take_stdout();
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    const auto ended = child->wait();
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (!ec) return v;
    return json::object{{"error", "the reader said " + text.substr(0, 200) + " and ended with " +
                                      (ended ? std::to_string(ended->code_or_signal()) : std::string("?"))}};
}

// Every object read with that role (and that name, when given); those
// whose name starts with `prefix`.
std::vector<json::object> a11y_find(const json::value& tree, const std::string& role, const std::string& name = "",
                                    bool prefix = false) {
    std::vector<json::object> out;
    if (!tree.is_object() || !tree.as_object().contains("objects")) return out;
    for (const auto& v : tree.at("objects").as_array()) {
        const auto& o = v.as_object();
        const std::string has(o.at("name").as_string());
        if (o.at("role").as_string() != role) continue;
        if (!name.empty() && !(prefix ? has.starts_with(name) : has == name)) continue;
        out.push_back(o);
    }
    return out;
}

bool a11y_state(const json::object& o, const std::string& state) {
    for (const auto& s : o.at("states").as_array())
        if (s.as_string() == state) return true;
    return false;
}

std::string a11y_names(const std::vector<json::object>& list) {
    std::string out;
    for (const auto& o : list) out += std::string(o.at("name").as_string()) + "\n";
    return out;
}

// A device with two problems in its Health that read differently.
st::StatusSnapshot a11y_problems() {
    st::StatusSnapshot s;
    s.phase = st::Phase::Idle;
    s.transport_connected = true;
    s.device = st::DeviceView{"dev-1", std::string("Desk")};
    s.health.verdict = st::Verdict::Warnings;
    const auto now = st::unix_now_secs();
    s.health.recent = {st::Problem{now - 60, st::Severity::Warning, "zenoh transport closed", 1},
                       st::Problem{now - 600, st::Severity::Warning, "llama-server exited with 1", 2}};
    return s;
}

TEST(ShellAccessibility, TheSettingsNameTheirBoxByItsTitleAndTheirDisclosuresApartWithTheirState) {
    ShellRun shell(a11y_on(with_session()));
    shell.call(publish(a11y_problems()));
    shell.call(open("preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    ASSERT_TRUE(shell.eventually([&] {
        return shell.eval("preferences", R"(
            const tab = [...document.querySelectorAll('nav button')].find((b) => b.textContent === 'Settings');
            tab?.click();
            const details = [...document.querySelectorAll('summary')].find((s) => s.textContent === 'Device details');
            if (details && !details.parentElement.open) details.click();
            return !!details && details.parentElement.open;)").as_bool();
    }));
    json::value tree;
    ASSERT_TRUE(shell.eventually([&] {
        tree = a11y_tree();
        return a11y_find(tree, "push button", "Device details").size() == 1 && a11y_find(tree, "check box").size() == 1;
    })) << tree;

    EXPECT_EQ(a11y_find(tree, "frame", "Tarnwick Strell").size(), 1u) << tree;
    const auto box = a11y_find(tree, "check box").front();
    EXPECT_EQ(std::string(box.at("name").as_string()), "Start at login");
    // Its line, and here (not the installed copy) why it can't change.
    EXPECT_EQ(std::string(box.at("description").as_string()),
              "Open Tarnwick Strell when you sign in to this computer. Only the installed Tarnwick Strell starts at login.");

    const auto device = a11y_find(tree, "push button", "Device details").front();
    EXPECT_TRUE(a11y_state(device, "expandable")) << device;
    EXPECT_TRUE(a11y_state(device, "expanded")) << device;
    const auto logs = a11y_find(tree, "push button", "Logs and diagnostics");
    ASSERT_EQ(logs.size(), 1u) << tree;
    EXPECT_TRUE(a11y_state(logs.front(), "expandable"));
    EXPECT_FALSE(a11y_state(logs.front(), "expanded"));

    // Each problem's raw text behind a disclosure named for that problem.
    const auto details = a11y_find(tree, "push button", "Details", /*prefix=*/true);
    ASSERT_EQ(details.size(), 2u) << a11y_names(details);
    EXPECT_NE(details[0].at("name"), details[1].at("name")) << a11y_names(details);
    for (const auto& d : details) EXPECT_TRUE(a11y_state(d, "expandable")) << d;
}

TEST(ShellAccessibility, TheBubbleIsANotificationOfItsOwnNameThatTheTraysMenuBringsForward) {
    TrayWatcher watcher;
    ShellRun shell(a11y_on(with_session({"--tray", "--bubble-fallback-ms", "500"})));
    ASSERT_TRUE(watcher.wait_event("registered")) << shell.stderr_text();
    shell.call({{"op", "prompt"}, {"app", "claude"}, {"step", "invite"}});
    ASSERT_TRUE(shell.wait_event("created", "connect-prompt"));
    ASSERT_TRUE(shell.wait_event("shown", "connect-prompt"));
    EXPECT_FALSE(shell.window("connect-prompt").at("focused").as_bool()) << "it takes no focus as it appears";

    // The keyboard's way to it: an entry of the tray's menu.
    std::optional<std::int64_t> entry;
    ASSERT_TRUE(shell.eventually([&] {
        auto item = watcher.item();
        if (item.contains("menu")) entry = menu_item_id(item.at("menu"), "Connect Claude to Tarnwick…");
        return entry.has_value();
    })) << watcher.item();
    ASSERT_FALSE(watcher.click(*entry).contains("error"));
    EXPECT_TRUE(shell.eventually([&] { return shell.window("connect-prompt").at("focused").as_bool(); }))
        << shell.window("connect-prompt");
    // Its heading has the keyboard, for a screen reader to start at.
    EXPECT_TRUE(shell.eventually([&] {
        try {
            return shell.eval("connect-prompt", "return document.activeElement?.tagName === 'H2';").as_bool();
        } catch (const std::exception&) {
            return false;
        }
    }));

    json::value tree;
    ASSERT_TRUE(shell.eventually([&] {
        tree = a11y_tree();
        return a11y_find(tree, "notification").size() == 1;
    })) << tree;
    EXPECT_EQ(a11y_find(tree, "notification").front().at("name").as_string(), "Connect Claude to Tarnwick") << tree;
    EXPECT_TRUE(a11y_find(tree, "frame", "Tarnwick Strell").empty()) << "no frame named as the preferences are";

    shell.call(open("preferences"));
    ASSERT_TRUE(shell.eventually([&] {
        tree = a11y_tree();
        return a11y_find(tree, "frame", "Tarnwick Strell").size() == 1;
    })) << tree;
    EXPECT_EQ(a11y_find(tree, "notification", "Connect Claude to Tarnwick").size(), 1u) << "two windows, two names";
}

}  // namespace
