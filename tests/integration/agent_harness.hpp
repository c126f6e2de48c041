#pragma once
// Starts the real binary against a scratch data root and a runtime folder of
// its own, and talks to the agent over its socket as the command line does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace agent_harness {

namespace fs = std::filesystem;
namespace platform = strell_core::platform;
using namespace std::chrono_literals;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
inline std::string slurp(const fs::path& p) { return strell_test_support::read_text(p); }

// How long a started agent may take to show its first status: two sanitized
// programs start (the supervisor, then the agent), which on a loaded two-core
// machine takes far longer than on an idle one.
inline constexpr auto kAgentStart = 60s;

// One request line and the reply line, or none when nobody listens.
inline std::optional<std::string> ask(const fs::path& socket_path, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    (void)!::write(fd, line.data(), line.size());
    std::string reply;
    char buf[65536];
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// The pid of the supervised child: the process whose parent is the supervisor.
inline std::optional<pid_t> child_of(pid_t parent) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// The processes running the program at `program` (also after it was
// replaced on disk).
inline std::vector<pid_t> running_from(const fs::path& program) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
        if (!ec && (exe == program.string() || exe == program.string() + " (deleted)")) out.push_back(std::stoi(name));
    }
    return out;
}

// True once the process has stopped (SIGSTOP), as the program does at the
// step its state/test-stop-at marker names, for the test to kill it there.
inline bool stopped_itself(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// True once the process has ended: gone, or only waiting to be collected
// (an orphan's new parent may take its time).
inline bool ended(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Waits for the child to end, at most `limit`; its exit code, or none (also
// when a signal ended it).
inline std::optional<int> wait_exit(platform::Child& child, std::chrono::milliseconds limit) {
    const strell_test_support::Deadline deadline(limit);
    while (!deadline.passed()) {
        auto st = child.try_wait();
        if (st && *st) return (*st)->code;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// How a command of the binary ended: its exit code (-1 when it didn't end
// within a minute) and what it wrote on its two streams.
struct Ran {
    int code = -1;
    std::string out, err;
};

class AgentRun : public ::testing::Test {
protected:
    TempDir dir{"agent-run"};
    fs::path runtime_dir = dir / "run";
    fs::path root = dir / "root";
    std::optional<ScopedEnv> xdg;
    std::optional<platform::Child> agent;
    // The gateway port every agent this test starts serves on.
    std::uint16_t serve_port = strell_test_support::free_tcp_port();
    // Further variables for the agents this test starts.
    std::vector<std::pair<std::string, std::string>> extra_env;

    void SetUp() override {
        fs::create_directories(runtime_dir);
        fs::permissions(runtime_dir, fs::perms::owner_all);
        xdg.emplace("XDG_RUNTIME_DIR", runtime_dir.string());
    }
    void TearDown() override {
        if (agent) {
            ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
            if (auto c = child_of(static_cast<pid_t>(agent->pid()))) ::kill(*c, SIGTERM);
            (void)agent->wait();
        }
    }

    // `supervised`: start the agent itself, as the supervisor starts its child.
    // `program`: a copy of the program to start instead of the built one.
    platform::Child start(std::vector<std::string> args, const fs::path& out, bool supervised = false,
                          const fs::path& program = TARNWICK_BINARY) {
        platform::Command cmd(program, std::move(args));
        cmd.env["NO_COLOR"] = "1";
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        // The version check at start goes where nobody listens, so that a
        // stand-in Control counts only the calls its test is about.
        cmd.env["TARNWICK_VERSION_CHECK_URL"] = "http://127.0.0.1:9/latest-version";
        // No display, whatever the test's own: the agent runs without the desktop.
        cmd.env["DISPLAY"] = std::nullopt;
        cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
        for (const auto& [name, value] : extra_env) cmd.env[name] = value;
        cmd.env["TARNWICK_SUPERVISED"] = supervised ? std::optional<std::string>("1") : std::nullopt;
        cmd.stdout_stream = platform::Stdio::append_to(out);
        cmd.stderr_stream = platform::Stdio::append_to(out);
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child);
        return std::move(*child);
    }

    // Runs a command of the binary to its end, with its standard error (and
    // its standard output, unless `stdout_to` names a place) in files of the
    // test's folder.
    Ran run_to_end(platform::Command cmd, std::optional<platform::Stdio> stdout_to = std::nullopt) {
        const std::string n = std::to_string(++commands_run_);
        cmd.stdout_stream = stdout_to ? *stdout_to : platform::Stdio::append_to(dir / ("out" + n));
        cmd.stderr_stream = platform::Stdio::append_to(dir / ("err" + n));
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child);
        if (!child) return {};
        return finish(*child, dir / ("out" + n), dir / ("err" + n));
    }

    // Waits for a started command and reads the files its streams went to.
    Ran finish(platform::Child& child, const fs::path& out, const fs::path& err) {
        Ran ran;
        auto ended = wait_exit(child, 60s);
        ran.code = ended ? *ended : -1;
        ran.out = slurp(out);
        ran.err = slurp(err);
        return ran;
    }

    fs::path socket() const { return runtime_dir / "com.tarnwick.strell.sock"; }

    // What the agent has written to agent.log so far.
    std::string agent_log() const { return slurp(root / "logs" / "agent.log"); }
    // Whether `line` reaches agent.log within a while: the log is written in
    // batches a moment apart, so a line may come after the status it goes with.
    bool log_shows(std::string_view line) const {
        return strell_test_support::eventually([&] { return agent_log().find(line) != std::string::npos; });
    }
    // How many times `text` is in agent.log so far.
    std::size_t log_count(std::string_view text) const {
        const std::string log = agent_log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Starts `tarnwick run` under its supervisor and waits until the gateway
    // answers.
    void start_gateway_agent(const fs::path& out) {
        agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
        ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
        const strell_test_support::Deadline deadline(30s);
        while (!deadline.passed()) {
            strell_test_support::GatewayClient c(serve_port);
            if (c.connected() && c.request("GET", "/healthz")) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the gateway did not answer\n" << slurp(out);
    }

    std::optional<std::string> wait_for_status(std::chrono::seconds limit) {
        const strell_test_support::Deadline deadline(limit);
        while (!deadline.passed()) {
            if (auto r = ask(socket(), "\"Status\"\n"); r && !r->empty()) return r;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    int commands_run_ = 0;
};

// A console command of the binary against the data root, as a user's shell
// runs it: no colour, no keys or developer marker from the environment.
inline platform::Command console_command(const fs::path& root, std::vector<std::string> words) {
    std::vector<std::string> args{"--root", root.string()};
    args.insert(args.end(), words.begin(), words.end());
    platform::Command cmd(TARNWICK_BINARY, std::move(args));
    cmd.env["NO_COLOR"] = "1";
    cmd.env["TARNWICK_REGISTRATION_KEY"] = std::nullopt;
    cmd.env["TARNWICK_FLEET_KEY"] = std::nullopt;
    cmd.env["TARNWICK_DEV_INVOCATION"] = std::nullopt;
    cmd.env["DISPLAY"] = std::nullopt;
    cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
    // Settings of the test's own beside the root (the start-at-login entry
    // among them), none of the machine's.
    cmd.env["XDG_CONFIG_HOME"] = (root.parent_path() / "config").string();
    return cmd;
}

// Runs the binary's console commands against the test's data root.
class ConsoleRun : public AgentRun {
protected:
    platform::Command command_of(std::vector<std::string> words) const {
        return console_command(root, std::move(words));
    }

    Ran run(std::vector<std::string> words, std::optional<platform::Stdio> stdout_to = std::nullopt) {
        return run_to_end(command_of(std::move(words)), std::move(stdout_to));
    }
};

}  // namespace agent_harness
