// The agent run's endings: an engine that does not stop, a failed pipe
// server, requests and connections during the shutdown, and the OS session's
// end.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/platform/session_end.hpp"
#include "tests/support/patience.hpp"
#include "tests/core/daemon/engines/engine_worker_fixture.hpp"

namespace agent_loop {
namespace {

// Breaks the listening socket at `path` under the listener of this process
// (found by its folder: it was bound under a temporary name there): the
// descriptor number it accepts on comes to name the null device, while a
// copy keeps the socket itself listening, so a client that connects wakes the
// listener into an accept that fails. The copy is returned for the caller to
// close once the listener has failed (closing it at once could take the
// wake-up with it); -1 when there is no such listener.
// Only the client's connect orders the swap before the listener closes the
// descriptor, and a race detector cannot see through the kernel: `logs`,
// which the listener's failure is logged to before it closes, is locked in
// between, so that the order shows.
int break_listener(const fs::path& path, const Capture& logs) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || !listening) continue;
        if (fs::path(addr.sun_path).parent_path() != path.parent_path()) continue;
        const int keep = ::dup(fd);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup3(null, fd, O_CLOEXEC);
        ::close(null);
        (void)logs.count("control socket failed");
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        (void)::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(client);
        return keep;
    }
    return -1;
}

// A client of the run's pipe that reads with a limit of its own, stretched
// with the machine's load.
class PipeClient {
public:
    explicit PipeClient(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~PipeClient() { ::close(fd_); }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view line) { (void)!::write(fd_, line.data(), line.size()); }

    // The reply line; none when the agent closed first or `limit` passed.
    std::optional<std::string> reply(std::chrono::milliseconds limit) {
        std::string got;
        while (got.find('\n') == std::string::npos) {
            if (!readable(limit)) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the agent ends the connection within `limit`.
    bool ended_within(std::chrono::milliseconds limit) {
        char c;
        return readable(limit) && ::read(fd_, &c, 1) == 0;
    }

private:
    bool readable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(strell_test_support::patience(limit).count())) == 1;
    }
    int fd_;
    bool connected_ = false;
};

TEST_F(AgentLoop, AnEngineThatDoesNotStopIsLeftBehindAfterTheLimit) {
    Capture logs{"strell_core::daemon"};
    auto hanging = std::make_shared<strell_test_support::FakeEngineState>();
    hanging->hold_stop = true;
    settings.engines.speech = [hanging] {
        return std::make_unique<strell_test_support::FakeEngine>("stt", "audio_transcriber", hanging);
    };
    settings.engines_stop_limit = 200ms;
    start();
    ASSERT_TRUE(eventually([&](const auto&) { return status.version() > 0; }));
    auto ended = stop();
    EXPECT_TRUE(ended) << ended.error().to_string();
    EXPECT_EQ(hanging->read(&strell_test_support::FakeEngineState::stops), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, "engines did not stop in time; exiting anyway")) << logs.text();
    hanging->release_stop.notify_one();
}

TEST_F(AgentLoop, AFailedControlPipeEndsTheRunWithAnError) {
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(logs.wait_for("tarnwick daemon starting"));
    ASSERT_TRUE(wait_for_first_status());
    const int kept = break_listener(settings.pipe_path.socket, logs);
    ASSERT_GE(kept, 0);
    const auto ending = run.wait_for(10s);
    ::close(kept);
    ASSERT_EQ(ending, std::future_status::ready) << logs.text();
    auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().to_string().rfind("the control pipe server failed: io: ", 0), 0u) << ended.error();
    EXPECT_TRUE(logs.find(Level::Error, "control socket failed")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, "a task the agent can't run without has ended; shutting down",
                              {{"task", "control pipe server"}}))
        << logs.text();
    // Ended in order all the same.
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

TEST_F(AgentLoop, DuringTheShutdownRequestsAreRefusedAtOnceAndConnectionsEndWithTheRun) {
    // A control session that never goes offline keeps the shutdown going for
    // two close limits.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-1")));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    settings.control_close_limit = 1s;
    start();
    ASSERT_TRUE(wait_for_first_status());
    control_sessions.log->hang_puts_with("\"offline\"");
    control_sessions.log->hang_close = true;
    PipeClient idle(settings.pipe_path.socket);
    ASSERT_TRUE(idle.connected());

    send(daemon::local::Shutdown{});
    std::optional<std::string> answer;
    for (int i = 0; i < 50; ++i) {
        PipeClient client(settings.pipe_path.socket);
        client.send("\"ConnectChanged\"\n");
        answer = client.reply(500ms);
        // Queued while the loop had not taken the Shutdown yet; never held.
        ASSERT_TRUE(answer) << "a request waited during the shutdown";
        if (*answer != "\"Ok\"\n") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, std::optional<std::string>("{\"Err\":\"channel closed\"}\n"));
    EXPECT_NE(run.wait_for(0s), std::future_status::ready) << "the shutdown ended before the test could look";
    // The status is still answered while the shutdown runs.
    PipeClient asking(settings.pipe_path.socket);
    asking.send("\"Status\"\n");
    auto shown = asking.reply(2s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("{\"Status\":", 0), 0u) << *shown;

    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // The connection that never asked ends with the run, not after its read limit.
    EXPECT_TRUE(idle.ended_within(3s));
}

// The session-end notice reaches the first agent run of a process only, so
// this runs in a process of its own.
TEST_F(AgentLoop, SessionEndNoticeShutsDownAndReleasesTheWaiter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        Capture logs{"strell_core::daemon"};
        start();
        // The first status is published once the loop watches its sources.
        const bool published = wait_for_first_status();
        const auto begun = std::chrono::steady_clock::now();
        strell_core::platform::on_session_end(4s);
        const bool released_early = std::chrono::steady_clock::now() - begun < 3s;
        const bool ended = run.wait_for(10s) == std::future_status::ready && run.get();
        const bool logged = logs.contains(Level::Info, "the OS session is ending; shutting down");
        const bool marker_gone = !fs::exists(root / "state" / "running");
        std::fprintf(stderr, "published=%d released=%d ended=%d logged=%d marker_gone=%d\n", published,
                     released_early, ended, logged, marker_gone);
        std::_Exit(published && released_early && ended && logged && marker_gone ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "published=1 released=1 ended=1 logged=1 marker_gone=1");
}

}  // namespace
}  // namespace agent_loop
