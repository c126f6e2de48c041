// One console round trip as a user pays for it: `tarnwick update --check`
// against a running agent (process start, command line, one pipe request and
// its answer, the confirmation, exit), beside the start of /bin/true, the
// floor of any process. Each figure is the median wall time of 20 runs.
//
// Prints:
//   console round trip: V ms (baseline B ms, ratio R)
//   beyond a process start: D ms
//
// The agent runs on a scratch data root and runtime folder, removed at the
// end.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/process.hpp"

namespace fs = std::filesystem;
namespace platform = strell_core::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 20;

// True once something answers a Status request on the socket.
bool agent_answers(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "\"Status\"\n";
        char c = 0;
        answered = ::write(fd, request, sizeof request - 1) > 0 && ::read(fd, &c, 1) == 1;
    }
    ::close(fd);
    return answered;
}

// The median wall time of kRuns runs of the command, in milliseconds, and
// the exit code of the last one.
std::pair<double, int> median_ms(const platform::Command& command) {
    std::vector<double> times;
    int code = -1;
    for (int i = 0; i < kRuns; ++i) {
        const auto began = Clock::now();
        auto child = platform::spawn(command);
        if (!child) return {0, -1};
        auto status = child->wait();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        code = status && status->code ? *status->code : -1;
    }
    std::sort(times.begin(), times.end());
    return {(times[kRuns / 2 - 1] + times[kRuns / 2]) / 2, code};
}

}  // namespace

int main() {
    char scratch_template[] = "/tmp/strell-console-bench-XXXXXX";
    if (!::mkdtemp(scratch_template)) return 1;
    const fs::path scratch = scratch_template;
    const fs::path runtime_dir = scratch / "run";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("TARNWICK_LOG", "warn", 1);
    ::unsetenv("TARNWICK_DEV_INVOCATION");

    platform::Command agent_cmd(TARNWICK_BINARY, {"--root", (scratch / "root").string(), "run"});
    agent_cmd.env["TARNWICK_SUPERVISED"] = "1";  // the agent itself, without its supervisor
    agent_cmd.env["TARNWICK_SERVE_PORT"] = "0";
    agent_cmd.stdout_stream = platform::Stdio::append_to(scratch / "agent.log");
    agent_cmd.stderr_stream = platform::Stdio::append_to(scratch / "agent.log");
    auto agent = platform::spawn(agent_cmd);
    if (!agent) return 1;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!agent_answers(runtime_dir / "com.tarnwick.strell.sock") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    platform::Command update(TARNWICK_BINARY, {"--root", (scratch / "root").string(), "update", "--check"});
    update.stdout_stream = platform::Stdio::null();
    update.stderr_stream = platform::Stdio::null();
    platform::Command bare("/bin/true");
    const auto [round_trip, code] = median_ms(update);
    const auto [floor, ignored] = median_ms(bare);
    (void)ignored;

    ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
    (void)agent->wait();
    std::error_code ec;
    fs::remove_all(scratch, ec);

    if (code < 0 || floor <= 0) {
        std::fprintf(stderr, "console bench: the commands did not run\n");
        return 1;
    }
    // The agent may refuse the check itself (exit code 1); the round trip is
    // the same.
    std::printf("console round trip: %.2f ms (baseline %.2f ms, ratio %.2f)\n", round_trip, floor, round_trip / floor);
    std::printf("beyond a process start: %.2f ms\n", round_trip - floor);
    return 0;
}
