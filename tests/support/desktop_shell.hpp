#pragma once
// The desktop shell's tests: a private X display (Xvfb) and session bus
// (dbus-daemon --session) for the whole test program, and the shell under
// test (strell_desktop_shell) started per case with its own data root, home,
// runtime and data folders, talked to over its standard streams.
//
//   ShellRun shell;                                   // starts, waits for "ready"
//   shell.call({{"op", "open"}, {"what", "preferences"}});
//   ASSERT_TRUE(shell.wait_event("shown", "preferences"));
//   auto prefs = shell.window("preferences");        // its state, or null
//   shell.call({{"op", "end"}});
//   EXPECT_EQ(shell.wait_exit(), 0);

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

// The display and bus every shell of this test program shares; started on
// first use, ended when the program ends.
class ShellSession {
public:
    static ShellSession& get();
    ~ShellSession();
    // What a shell's environment gets from the session.
    std::map<std::string, std::optional<std::string>> env() const;
    // The titles of the top-level windows shown on the display now.
    std::vector<std::string> shown_window_titles() const;
    // What xprop says of the shown window with that title; none when no such
    // window shows.
    std::optional<std::string> window_properties(const std::string& title) const;
    // What xwininfo says of it (position, size, depth); none when no such
    // window shows.
    std::optional<std::string> window_geometry(const std::string& title) const;

private:
    ShellSession();
    // The shown top-level windows: id and title.
    std::vector<std::pair<std::string, std::string>> shown_windows() const;
    std::optional<strell_core::platform::Child> xvfb_, bus_;
    std::string display_, bus_address_;
    // The runtime folder of what the bus starts on demand (the accessibility
    // bus among them), apart from every other session on the machine.
    std::optional<TempDir> bus_runtime_;
};

struct ShellOptions {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // Run a copy of the shell made at <root>/tarnwick: the installed copy.
    bool installed = false;
    // Files written into the data root before the start, by relative path.
    std::map<std::string, std::string> files;
    bool wait_ready = true;
};

// Generous for an idle machine, where a sanitized shell and WebKit's
// processes start in a few seconds; patience() stretches it with the load.
inline constexpr auto kShellWait = std::chrono::seconds(30);

// A child process talked to in JSON lines over its standard streams:
// requests carry an "id" their answer repeats; other lines are events.
class LinePeer {
public:
    LinePeer() = default;
    ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    // Sends a request and waits for its answer (null when none came).
    boost::json::object call(boost::json::object request, std::chrono::milliseconds limit = kShellWait);
    // Waits for an event of that name (and label, when given) that hasn't
    // been waited for yet; events before it stay for later waits.
    std::optional<boost::json::object> wait_event(const std::string& name, const std::string& label = "",
                                                  std::chrono::milliseconds limit = kShellWait);
    // Waits for an agent request of that name that hasn't been waited for
    // yet; other requests (a page's own, sent as it loads) stay for later.
    std::optional<boost::json::object> wait_request(const std::string& name,
                                                    std::chrono::milliseconds limit = kShellWait);
    // Every event so far of that name (and label).
    std::vector<boost::json::object> events(const std::string& name, const std::string& label = "") const;
    // Keeps looking at the condition until it holds or the limit passes.
    bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = kShellWait);
    // The exit code once the child has ended (128 + signal for a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kShellWait);
    std::string stderr_text() const;

protected:
    std::optional<boost::json::object> wait_for_event(const std::function<bool(const boost::json::object&)>& matches,
                                                      std::chrono::milliseconds limit);
    // Starts the child with its three streams piped to this peer.
    void start(strell_core::platform::Command cmd);
    // Ends the child and its group and waits for the readers.
    void stop();

private:
    std::optional<strell_core::platform::Child> child_;
    int stdin_fd_ = -1;
    std::thread reader_, err_reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::int64_t, boost::json::object> answers_;
    std::vector<boost::json::object> events_;
    std::vector<bool> taken_;
    std::string stderr_;
    bool closed_ = false;
    std::int64_t next_id_ = 1;
};

class ShellRun : public LinePeer {
public:
    explicit ShellRun(ShellOptions options = {});
    ~ShellRun();

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }

    // Runs `body` as an async function in the window's page; its result.
    boost::json::value eval(const std::string& label, const std::string& body);
    // The window's state, or null when there is no such window.
    boost::json::value window(const std::string& label);
    std::vector<std::string> window_labels();

    std::string log_text() const;

private:
    TempDir dir_;
    std::filesystem::path root_, home_, runtime_;
};

// The stand-in StatusNotifierWatcher on the shell session's bus, ready once
// made: the panel side of the tray icon.
class TrayWatcher : public LinePeer {
public:
    // `file_manager`: it answers for the session's file manager too.
    explicit TrayWatcher(bool file_manager = false);
    // The registered item's properties and menu ({"props","menu"}), or
    // {"error"}.
    boost::json::object item() { return call({{"op", "item"}}); }
    // The dbusmenu "clicked" event on that entry.
    boost::json::object click(std::int64_t item) { return call({{"op", "click"}, {"item", item}}); }
};

// The harness program's path.
std::filesystem::path desktop_shell_program();

// The menu entries' labels in order (a submenu's as "title[child, child]").
std::vector<std::string> menu_labels(const boost::json::value& menu);
// The dbusmenu id of the first entry with that label, anywhere in the menu.
std::optional<std::int64_t> menu_item_id(const boost::json::value& menu, const std::string& label);

}  // namespace strell_test_support
