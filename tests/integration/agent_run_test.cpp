// Starts the real binary as `tarnwick --root R run` and talks to it as the
// command line and a second start would.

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
#include <thread>

#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = strell_core::platform;
using namespace std::chrono_literals;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

std::optional<std::string> ask(const fs::path& socket_path, const std::string& line) {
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

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pid of the supervised child: the process whose parent is the supervisor.
std::optional<pid_t> child_of(pid_t parent) {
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

class AgentRun : public ::testing::Test {
protected:
    TempDir dir{"agent-run"};
    fs::path runtime_dir = dir / "run";
    fs::path root = dir / "root";
    std::optional<ScopedEnv> xdg;
    std::optional<platform::Child> agent;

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

    platform::Child start(std::vector<std::string> args, const fs::path& out) {
        platform::Command cmd(TARNWICK_BINARY, std::move(args));
        cmd.env["NO_COLOR"] = "1";
        cmd.env["TARNWICK_SUPERVISED"] = std::nullopt;
        cmd.stdout_stream = platform::Stdio::append_to(out);
        cmd.stderr_stream = platform::Stdio::append_to(out);
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child);
        return std::move(*child);
    }

    fs::path socket() const { return runtime_dir / "com.tarnwick.strell.sock"; }

    std::optional<std::string> wait_for_status(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = ask(socket(), "\"Status\"\n"); r && !r->empty()) return r;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
};

TEST_F(AgentRun, SupervisesAChildThatServesThePipeAndRefusesASecondAgent) {
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    auto status = wait_for_status(20s);
    ASSERT_TRUE(status) << slurp(dir / "agent.out");
    EXPECT_EQ(status->rfind("{\"Status\":{", 0), 0u) << *status;
    EXPECT_NE(status->find("\"edition\":\"headless\""), std::string::npos);

    // The child carries the supervised mark and the absolute root.
    auto child = child_of(static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(child);
    std::string environ = slurp("/proc/" + std::to_string(*child) + "/environ");
    EXPECT_NE(environ.find(std::string("TARNWICK_SUPERVISED=1") + '\0'), std::string::npos);
    EXPECT_NE(environ.find("TARNWICK_ROOT=" + root.string() + '\0'), std::string::npos);
    for (const char* folder : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / folder)) << folder;

    // A second start is refused within the probe window.
    auto begun = std::chrono::steady_clock::now();
    auto second = start({"--root", root.string(), "run"}, dir / "second.out");
    auto exit = second.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 9s);
    EXPECT_NE(slurp(dir / "second.out").find("error: Tarnwick Strell is already running on this computer"), std::string::npos)
        << slurp(dir / "second.out");

    // Killing the child makes the supervisor start a new one.
    ::kill(*child, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<pid_t> next;
    while (std::chrono::steady_clock::now() < deadline) {
        next = child_of(static_cast<pid_t>(agent->pid()));
        if (next && *next != *child && wait_for_status(1s)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *child);
    EXPECT_TRUE(wait_for_status(5s));

    // A terminate signal ends the agent normally, and with it the supervisor.
    ::kill(*next, SIGTERM);
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << slurp(dir / "agent.out");
    agent.reset();
    EXPECT_NE(slurp(root / "logs" / "agent.log").find("agent exited unexpectedly"), std::string::npos);
}

TEST(Cli, VersionHelpAndUnbuiltCommands) {
    TempDir dir{"cli"};
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* output_starts;
    };
    const Case cases[] = {
        {{"--version"}, 0, "tarnwick "},
        {{"--help"}, 0, "Tarnwick Strell device agent"},
        {{"status"}, 1, "error: the `status` command is not part of this build yet"},
        {{"frobnicate"}, 2, "error: unrecognized subcommand 'frobnicate'"},
        {{"--root"}, 2, "error: a value is required for '--root <PATH>'"},
    };
    for (const auto& c : cases) {
        fs::path out = dir / "out.txt";
        fs::remove(out);
        platform::Command cmd(TARNWICK_BINARY, c.args);
        cmd.env["TARNWICK_ROOT"] = (dir / "root").string();
        cmd.stdout_stream = platform::Stdio::append_to(out);
        cmd.stderr_stream = platform::Stdio::append_to(out);
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child);
        auto exit = child->wait();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, c.code) << c.args[0];
        EXPECT_EQ(slurp(out).rfind(c.output_starts, 0), 0u) << c.args[0] << ": " << slurp(out);
    }
}

}  // namespace
