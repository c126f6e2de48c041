#pragma once
// One agent run inside the test process: the run on a scratch data root,
// local requests sent as the pipe and the desktop send them, and control
// sessions that close at once or never.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/daemon/agent.hpp"
#include "core/daemon/status_builder.hpp"
#include "core/json/record.hpp"
#include "core/log/capture.hpp"
#include "core/paths.hpp"
#include "core/platform/session_end.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/eventually.hpp"

namespace agent_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace daemon = strell_core::daemon;
namespace runtime = strell_core::runtime;
namespace state = strell_core::state;
namespace sc = strell_core;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::TempDir;
using namespace std::chrono_literals;

inline state::PipelineEntry language_model(std::string id) {
    state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = lm.pipeline_id + ".gguf";
    return state::PipelineEntry{lm};
}

inline state::PipelineEntry transcriber(std::string id) {
    state::AudioTranscriber at;
    at.pipeline_id = std::move(id);
    at.model_name = at.pipeline_id + ".bin";
    return state::PipelineEntry{at};
}

inline state::Session session_for(std::string device) {
    state::Session s;
    s.identity.device_id = std::move(device);
    s.identity.api_key = "key";
    s.identity.api_url = "https://control.example";
    s.transport.kind = "zenoh";
    s.created_unix = 1'700'000'000;
    return s;
}

// A control session that never finishes going offline or closing.
class StuckControl final : public daemon::ControlLink {
public:
    explicit StuckControl(std::optional<daemon::CommandReceiver> commands) : commands_(std::move(commands)) {}
    std::optional<daemon::CommandReceiver> take_commands() override { return std::move(commands_); }
    asio::awaitable<void> publish_offline() override { co_await hang(); }
    asio::awaitable<void> close() override { co_await hang(); }

private:
    static asio::awaitable<void> hang() {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
    }
    std::optional<daemon::CommandReceiver> commands_;
};

// A control session that goes offline and closes at once.
class OpenControl final : public daemon::ControlLink {
public:
    std::optional<daemon::CommandReceiver> take_commands() override { return std::nullopt; }
    asio::awaitable<void> publish_offline() override { co_return; }
    asio::awaitable<void> close() override { co_return; }
};

// Breaks the listening socket at `path` under the listener of this process
// (found by its folder: it was bound under a temporary name there): the
// descriptor number it accepts on comes to name the null device, while a
// copy keeps the socket itself listening, so a client that connects wakes the
// listener into an accept that fails. The copy is returned for the caller to
// close once the listener has failed (closing it at once could take the
// wake-up with it); -1 when there is no such listener.
inline int break_listener(const fs::path& path) {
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
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        (void)::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(client);
        return keep;
    }
    return -1;
}

// A client of the run's pipe that reads with a limit of its own.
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
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    int fd_;
    bool connected_ = false;
};

class AgentLoop : public ::testing::Test {
protected:
    // The run's gateway listens on a port of the system's choosing.
    strell_test_support::ScopedEnv serve_port{"TARNWICK_SERVE_PORT", "0"};
    TempDir dir{"agent-loop"};
    fs::path root = dir / "root";
    runtime::Runtime rt;
    daemon::StatusWatch status{daemon::default_status_snapshot(true)};
    // The run's show-window signal, which the desktop side would wait on.
    runtime::Watch<std::uint64_t> show_window{0};
    daemon::RequestSender requests;
    std::optional<daemon::RequestReceiver> incoming;
    daemon::AgentSettings settings;
    std::future<sc::Result<void>> run;

    AgentLoop() : AgentLoop(daemon::request_channel()) {}
    explicit AgentLoop(std::pair<daemon::RequestSender, daemon::RequestReceiver> ch)
        : requests(std::move(ch.first)), incoming(std::move(ch.second)) {
        settings.pipe_path.dir = dir.path();
        settings.pipe_path.socket = dir / "agent.sock";
        settings.pipe_path.lock = dir / "agent.lock";
        settings.pipe.claim_retries = 0;
    }

    ~AgentLoop() override {
        if (run.valid()) {
            send(daemon::local::Shutdown{});
            run.wait_for(20s);
        }
    }

    void start() {
        daemon::AgentEnv env{root, status, requests, true};
        env.show_window = show_window;
        run = asio::co_spawn(rt.executor(), daemon::run_daemon(rt.blocking(), std::move(env), std::move(*incoming), settings),
                             asio::use_future);
    }

    void send(daemon::LocalRequest request) {
        auto sent = rt.block_on(requests.send(std::move(request)));
        EXPECT_TRUE(sent);
    }

    // Sends a change with an answer slot and returns the loop's answer.
    template <class Request>
    daemon::ChangeAnswer ask(Request request) {
        auto [tx, rx] = runtime::oneshot<daemon::ChangeAnswer>();
        request.answer.emplace(std::move(tx));
        send(std::move(request));
        auto got = rt.block_on(rx.recv());
        EXPECT_TRUE(got) << "the loop dropped the answer slot";
        return got ? *got : daemon::ChangeAnswer{"(no answer)"};
    }

    // Waits until the published status satisfies `holds`.
    template <class F>
    bool eventually(F holds, std::chrono::milliseconds limit = 5s) {
        return strell_test_support::eventually([&] { return holds(status.get()); }, limit);
    }

    sc::Result<void> stop() {
        send(daemon::local::Shutdown{});
        EXPECT_EQ(run.wait_for(20s), std::future_status::ready);
        return run.get();
    }

    // Enrolled as dev-1 with `control` as Control, and the language model m1
    // desired.
    void enrol_with_m1_desired(const strell_test_support::HttpStandIn& control) {
        state::Session session = session_for("dev-1");
        session.identity.api_url = control.base_url();
        ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session));
        state::DesiredState desired;
        desired.pipelines.push_back(language_model("m1"));
        ASSERT_TRUE(state::save_desired_state(desired, root));
    }

    sc::Result<daemon::DaemonContext> start_only() {
        daemon::AgentEnv env{root, status, requests, true};
        return rt.block_on(daemon::daemon_start(rt.blocking(), env, settings));
    }
};

}  // namespace agent_test
