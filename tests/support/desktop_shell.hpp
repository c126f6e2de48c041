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

private:
    ShellSession();
    std::optional<strell_core::platform::Child> xvfb_, bus_;
    std::string display_, bus_address_;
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

// Generous: a sanitized shell and WebKit's processes start on a loaded
// two-core machine.
inline constexpr auto kShellWait = std::chrono::seconds(60);

class ShellRun {
public:
    explicit ShellRun(ShellOptions options = {});
    ~ShellRun();
    ShellRun(const ShellRun&) = delete;
    ShellRun& operator=(const ShellRun&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }

    // Sends a request and waits for its answer (null when none came).
    boost::json::object call(boost::json::object request, std::chrono::milliseconds limit = kShellWait);
    // Runs `body` as an async function in the window's page; its result.
    boost::json::value eval(const std::string& label, const std::string& body);
    // The window's state, or null when there is no such window.
    boost::json::value window(const std::string& label);
    std::vector<std::string> window_labels();

    // Waits for an event of that name (and label, when given) that hasn't
    // been waited for yet; events before it stay for later waits.
    std::optional<boost::json::object> wait_event(const std::string& name, const std::string& label = "",
                                                  std::chrono::milliseconds limit = kShellWait);
    // Every event so far of that name (and label).
    std::vector<boost::json::object> events(const std::string& name, const std::string& label = "") const;
    // Keeps looking at the condition until it holds or the limit passes.
    bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = kShellWait);

    // The exit code once the shell has ended (128 + signal for a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kShellWait);
    std::string log_text() const;
    std::string stderr_text() const;

private:
    void read_lines();

    TempDir dir_;
    std::filesystem::path root_, home_;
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

// The harness program's path.
std::filesystem::path desktop_shell_program();

}  // namespace strell_test_support
