/*
 * Runs desktop programs as child processes on a private X display and session bus, and lets a test
 * talk to them in lines of JSON. `ShellSession` starts the display and the bus once; `ShellRun`
 * and `TrayWatcher` take its environment and start their program through `LinePeer::start`, which
 * reports itself with a "ready" event. A reader thread sorts the lines into answers, kept by id,
 * and events; `call` and the wait methods block on the same mutex and condition until theirs
 * arrives, time runs out or the output ends.
 */
#include "tests/support/desktop_shell.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/patience.hpp"

namespace strell_test_support {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace platform = strell_core::platform;
using namespace std::chrono_literals;

fs::path desktop_shell_program() { return fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / "strell_desktop_shell"; }

namespace {

// The first line a child writes on the pipe, or empty once it ends without one.
std::string first_line(int fd) {
    // Blocks until a newline or the end of the pipe, one byte at a time so that nothing behind the
    // newline is taken.
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

platform::Child start_or_throw(platform::Command cmd) {
    auto child = platform::spawn(cmd);
    if (!child) throw std::runtime_error("could not start " + cmd.program.string() + ": " + child.error().message());
    return std::move(*child);
}

// What an X tool (xwininfo, xprop) says of the display with these arguments.
std::string x_tool_output(const char* tool, const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), {"-display", display});
    platform::Command cmd(tool, std::move(args));
    cmd.stdout_stream = platform::Stdio::pipe();
    cmd.stderr_stream = platform::Stdio::null();
    platform::Child child = start_or_throw(std::move(cmd));
    auto out = child.take_stdout();
    std::string text;
    char buf[4096];
    // Read to the end before waiting: a child with more output than the pipe holds would block on
    // its write, and the wait would never return. The exit status is not looked at, so a tool that
    // fails yields what it printed, perhaps nothing.
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    (void)child.wait();
    return text;
}

std::string window_info(const std::string& display, std::vector<std::string> args) {
    return x_tool_output("xwininfo", display, std::move(args));
}

void end_child(std::optional<platform::Child>& child) {
    if (!child) return;
    ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
    (void)child->wait();
    child.reset();
}

}  // namespace

ShellSession& ShellSession::get() {
    // Built on first use and shared by all that runs in this process until it exits. If the
    // constructor throws, the next call tries again.
    static ShellSession session;
    return session;
}

ShellSession::ShellSession() {
    // Xvfb picks a free display itself and names it on the descriptor given.
    platform::Command x("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    x.stdout_stream = platform::Stdio::pipe();
    x.stderr_stream = platform::Stdio::null();
    xvfb_ = start_or_throw(std::move(x));
    auto x_out = xvfb_->take_stdout();
    // Waits for the server to name its display, so what starts after this has one to connect to:
    // "99" becomes ":99".
    const std::string number = first_line(x_out.get());
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;

    // What the bus starts on demand inherits its environment: the
    // accessibility bus's launcher names its socket after the runtime folder
    // and the display, which would otherwise be those of every other test
    // session on the machine.
    bus_runtime_.emplace("strell-shell-bus");
    ::chmod(bus_runtime_->path().c_str(), 0700);
    platform::Command bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    bus.env["XDG_RUNTIME_DIR"] = bus_runtime_->path().string();
    bus.env["DISPLAY"] = display_;
    bus.stdout_stream = platform::Stdio::pipe();
    bus.stderr_stream = platform::Stdio::null();
    bus_ = start_or_throw(std::move(bus));
    auto bus_out = bus_->take_stdout();
    bus_address_ = first_line(bus_out.get());
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

ShellSession::~ShellSession() {
    end_child(bus_);
    end_child(xvfb_);
}

// A fresh map each time, so callers can add or replace entries for one program without touching
// the others.
std::map<std::string, std::optional<std::string>> ShellSession::env() const {
    return {
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"WAYLAND_DISPLAY", std::nullopt},
        // No accessibility bus of the machine, no settings of the user's desktop.
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"GSETTINGS_BACKEND", "memory"},
        {"GDK_BACKEND", "x11"},
        // Xvfb has no GPU: WebKit draws in software.
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"TARNWICK_THEME", std::nullopt},
        {"TARNWICK_LOG", "debug"},
        {"NO_COLOR", "1"},
    };
}

std::vector<std::string> ShellSession::shown_window_titles() const {
    std::vector<std::string> titles;
    for (auto& [id, title] : shown_windows()) titles.push_back(std::move(title));
    return titles;
}

std::optional<std::string> ShellSession::window_properties(const std::string& title) const {
    for (const auto& [id, shown] : shown_windows())
        if (shown == title) return x_tool_output("xprop", display_, {"-id", id});
    return std::nullopt;
}

std::optional<std::string> ShellSession::window_geometry(const std::string& title) const {
    for (const auto& [id, shown] : shown_windows())
        if (shown == title) return window_info(display_, {"-id", id});
    return std::nullopt;
}

// Takes the list from one xwininfo call and then asks again for each named window, so the result
// is a snapshot that may be out of date by the time it is used.
std::vector<std::pair<std::string, std::string>> ShellSession::shown_windows() const {
    // Without a window manager the top-level windows are the root's
    // children: `0x400007 "Title": ("class" "Class")  ...`.
    std::vector<std::pair<std::string, std::string>> titles;
    std::istringstream lines(window_info(display_, {"-root", "-children"}));
    for (std::string line; std::getline(lines, line);) {
        const auto id = line.find("0x");
        const auto open = line.find('"');
        if (id == std::string::npos || open == std::string::npos || open < id) continue;
        // Looks for the quote with its colon, so a title may hold quotes: from 0x400007 "Say
        // "hi"": the title is Say "hi".
        const auto close = line.find("\":", open + 1);
        if (close == std::string::npos) continue;
        const std::string window = line.substr(id, line.find(' ', id) - id);
        // The root's children include windows that were created but not shown; only a mapped one
        // reports IsViewable.
        if (window_info(display_, {"-id", window}).find("Map State: IsViewable") == std::string::npos) continue;
        titles.emplace_back(window, line.substr(open + 1, close - open - 1));
    }
    return titles;
}

ShellRun::ShellRun(ShellOptions options) : dir_("strell-shell") {
    root_ = dir_ / "root";
    home_ = dir_ / "home";
    runtime_ = dir_ / "rt";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    for (const auto& [rel, text] : options.files) write_text(root_ / rel, text);
    fs::path program = desktop_shell_program();
    // An installed run executes a copy inside the root, so the program's own path lies there and
    // not in the support programs' folder.
    if (options.installed) {
        fs::create_directories(root_);
        fs::copy_file(program, root_ / "tarnwick", fs::copy_options::overwrite_existing);
        program = root_ / "tarnwick";
    }

    platform::Command cmd(program, options.args);
    cmd.env = ShellSession::get().env();
    cmd.env["HOME"] = home_.string();
    cmd.env["XDG_RUNTIME_DIR"] = runtime_.string();
    cmd.env["XDG_DATA_HOME"] = (home_ / ".local/share").string();
    cmd.env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    cmd.env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
    cmd.env["TARNWICK_ROOT"] = root_.string();
    cmd.env["TARNWICK_SUPERVISED"] = std::nullopt;
    // Applied last, so a test can replace anything set above, the home and root folders included.
    for (const auto& [k, v] : options.env) cmd.env[k] = v;
    start(std::move(cmd));
    // This takes the "ready" event, so a later `wait_event("ready")` waits for another one. No
    // such event comes when the program dies early, and then its stderr and log go into the
    // exception.
    if (options.wait_ready && !wait_event("ready"))
        throw std::runtime_error("the shell did not start: " + stderr_text() + "\n" + log_text());
}

TrayWatcher::TrayWatcher(bool file_manager) {
    std::vector<std::string> args;
    if (file_manager) args.emplace_back("--file-manager");
    platform::Command cmd(fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / "strell_sni_watcher", args);
    cmd.env = ShellSession::get().env();
    start(std::move(cmd));
    if (!wait_event("ready")) throw std::runtime_error("the tray watcher did not start: " + stderr_text());
}

// Gives the child three pipes and starts a thread for each output. Both are read all the time, as
// a child that fills a pipe nobody reads would stop there. `release` hands the descriptors over:
// the threads close theirs at the end, and `stop` closes stdin.
void LinePeer::start(platform::Command cmd) {
    cmd.stdin_stream = platform::Stdio::pipe();
    cmd.stdout_stream = platform::Stdio::pipe();
    cmd.stderr_stream = platform::Stdio::pipe();
    child_ = start_or_throw(std::move(cmd));
    stdin_fd_ = child_->take_stdin().release();
    reader_ = std::thread([this, fd = child_->take_stdout().release()] {
        std::string pending;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            // One read may bring several lines or part of one; what follows the last newline stays
            // in `pending` for the next read.
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                boost::system::error_code ec;
                json::value v = json::parse(line, ec);
                if (ec || !v.is_object()) continue;
                std::lock_guard lock(mu_);
                json::object& o = v.as_object();
                // An integer id marks an answer to `call`. Any other object is an event, and
                // `taken_` grows with `events_` so that both share an index.
                if (o.contains("id") && o.at("id").is_int64()) answers_[o.at("id").as_int64()] = o;
                else {
                    events_.push_back(o);
                    taken_.push_back(false);
                }
                cv_.notify_all();
            }
        }
        ::close(fd);
        // Set only after the last line is stored, so a waiter that sees it can also see every
        // answer and event that came before.
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    });
    err_reader_ = std::thread([this, fd = child_->take_stderr().release()] {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mu_);
            stderr_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
}

LinePeer::~LinePeer() { stop(); }

ShellRun::~ShellRun() { stop(); }  // before its folders go

// May be called again, as each step checks its own state. The threads are joined last because they
// end only when the pipes do, which takes the death of the processes that hold them.
void LinePeer::stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (child_) {
        // The shell leads a group of its own, WebKit's helper processes in it;
        // they hold the output pipes open until they are gone too.
        ::kill(-static_cast<pid_t>(child_->pid()), SIGKILL);
        ::kill(static_cast<pid_t>(child_->pid()), SIGKILL);
        if (!child_->status()) (void)child_->wait();
        child_.reset();
    }
    if (reader_.joinable()) reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

// Returns an empty object when the request can't be written whole, when time runs out or when the
// peer's output ends first. The lock is let go before writing, so the reader thread can go on
// storing lines.
json::object LinePeer::call(json::object request, std::chrono::milliseconds limit) {
    std::int64_t id;
    {
        std::lock_guard lock(mu_);
        id = next_id_++;
    }
    request["id"] = id;
    const std::string line = json::serialize(request) + "\n";
    if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, strell_test_support::patience(limit), [&] { return answers_.count(id) || closed_; });
    // Looked up whatever ended the wait, so an answer stored just before the output closed still
    // counts.
    auto it = answers_.find(id);
    if (it == answers_.end()) return {};
    return it->second;
}

json::value ShellRun::eval(const std::string& label, const std::string& body) {
    auto answer = call({{"op", "eval"}, {"label", label}, {"body", body}});
    if (!answer.contains("ok") || !answer.at("ok").as_bool()) {
        const auto* message = answer.if_contains("message");
        throw std::runtime_error("the page script failed: " +
                                 (message ? json::serialize(*message) : "no answer; the shell said:\n" + stderr_text()));
    }
    return answer.at("result");
}

json::value ShellRun::window(const std::string& label) {
    auto answer = call({{"op", "windows"}});
    const auto* windows = answer.if_contains("windows");
    if (!windows || !windows->as_object().contains(label)) return nullptr;
    return windows->as_object().at(label);
}

std::vector<std::string> ShellRun::window_labels() {
    auto answer = call({{"op", "windows"}});
    std::vector<std::string> out;
    if (const auto* windows = answer.if_contains("windows"))
        for (const auto& [label, state] : windows->as_object()) out.emplace_back(label);
    return out;
}

namespace {
bool event_matches(const json::object& o, const std::string& name, const std::string& label) {
    // Every event needs a string "event" member, since `at` and `as_string` throw otherwise. An
    // empty `label` matches any event of the name, with or without a label.
    if (o.at("event").as_string() != name) return false;
    if (label.empty()) return true;
    const auto* l = o.if_contains("label");
    return l && l->as_string() == label;
}
}  // namespace

std::optional<json::object> LinePeer::wait_event(const std::string& name, const std::string& label,
                                                 std::chrono::milliseconds limit) {
    return wait_for_event([&](const json::object& e) { return event_matches(e, name, label); }, limit);
}

std::optional<json::object> LinePeer::wait_request(const std::string& name, std::chrono::milliseconds limit) {
    return wait_for_event(
        [&](const json::object& e) {
            const auto* n = e.if_contains("name");
            return event_matches(e, "request", "") && n && n->is_string() && n->as_string() == name;
        },
        limit);
}

// Searches all events so far, so one that came before the call is found too, and marks its find as
// taken: with two equal events, two calls return the first and then the second. `matches` runs
// with `mu_` held and so must not call a method that locks it.
std::optional<json::object> LinePeer::wait_for_event(const std::function<bool(const json::object&)>& matches,
                                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    cv_.wait_for(lock, strell_test_support::patience(limit), [&] {
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (taken_[i] || !matches(events_[i])) continue;
            taken_[i] = true;
            found = events_[i];
            return true;
        }
        return closed_;
    });
    return found;
}

// Lists taken events as well and takes none, so it doesn't affect the wait methods.
std::vector<json::object> LinePeer::events(const std::string& name, const std::string& label) const {
    std::lock_guard lock(mu_);
    std::vector<json::object> out;
    for (const auto& e : events_)
        if (event_matches(e, name, label)) out.push_back(e);
    return out;
}

bool LinePeer::eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    const strell_test_support::Deadline deadline(limit);
    while (!deadline.passed()) {
        if (holds()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // A last look after the deadline, so a condition that came true during the final sleep still
    // counts. `holds` runs without the lock and may call `events` or `call`.
    return holds();
}

// An empty result means the child was not seen to end in time; it isn't killed. Must come before
// `stop`, which drops `child_`.
std::optional<int> LinePeer::wait_exit(std::chrono::milliseconds limit) {
    const strell_test_support::Deadline deadline(limit);
    while (!deadline.passed()) {
        auto status = child_->try_wait();
        if (status && *status) return static_cast<int>((*status)->code_or_signal());
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string ShellRun::log_text() const { return read_text(root_ / "logs" / "agent.log"); }

std::string LinePeer::stderr_text() const {
    std::lock_guard lock(mu_);
    return stderr_;
}

// Turns a menu into text for comparison: Open, a separator and Theme with Light and Dark inside
// give "Open", "-" and "Theme[Light, Dark]". Every entry needs a "children" array, even an empty
// one, because `at` throws without it.
std::vector<std::string> menu_labels(const json::value& menu) {
    std::vector<std::string> out;
    for (const auto& entry : menu.as_array()) {
        const auto& e = entry.as_object();
        std::string text(e.at("type").as_string() == "separator" ? "-" : e.at("label").as_string());
        if (!e.at("children").as_array().empty()) {
            std::string inner;
            for (const auto& child : menu_labels(e.at("children"))) inner += (inner.empty() ? "" : ", ") + child;
            text += "[" + inner + "]";
        }
        out.push_back(std::move(text));
    }
    return out;
}

// Searches depth first, each entry before its children, so the first of several equal labels wins.
// Separators need a "label" here too, unlike in `menu_labels`.
std::optional<std::int64_t> menu_item_id(const json::value& menu, const std::string& label) {
    for (const auto& entry : menu.as_array()) {
        const auto& e = entry.as_object();
        if (e.at("label").as_string() == label) return e.at("id").as_int64();
        if (auto inner = menu_item_id(e.at("children"), label)) return inner;
    }
    return std::nullopt;
}

}  // namespace strell_test_support
