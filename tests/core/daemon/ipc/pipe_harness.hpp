#pragma once
// A control pipe served on a socket in the test's own runtime folder, and a
// plain blocking client that talks to it byte by byte.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/daemon/api/requests.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/client.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/support/scoped_env.hpp"

namespace ipc_test {

namespace asio = boost::asio;
namespace daemon = strell_core::daemon;
namespace ipc = strell_core::daemon::ipc;
namespace platform = strell_core::platform;
namespace status = strell_core::daemon::status;
namespace runtime = strell_core::runtime;
using namespace std::chrono_literals;

inline status::ModelView model(std::string id, bool installed, bool serving, std::optional<std::uint64_t> size) {
    status::ModelView m;
    m.pipeline_id = std::move(id);
    m.model_name = m.pipeline_id + ".gguf";
    m.installed = installed;
    m.serving = serving;
    m.size_bytes = size;
    return m;
}

// Three models: one serving, one downloaded and idle, one still downloading,
// and one whose file went missing.
inline status::StatusSnapshot sample_snapshot() {
    status::StatusSnapshot s = daemon::default_status_snapshot(true);
    s.models.push_back(model("serving", true, true, 100));
    s.models.push_back(model("idle", true, false, 200));
    s.models.push_back(model("downloading", false, false, std::nullopt));
    s.models.push_back(model("gone", true, false, std::nullopt));
    return s;
}

// A blocking client of the socket, for tests that look at bytes and closes.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(fd_); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close early; the reads tell
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // True once the server has sent something, within `limit`.
    bool readable_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

    struct Got {
        std::string text;
        bool closed = false;  // the server ended the connection
    };
    // Reads until `lines` line feeds have come, the server closes, or 10 s.
    Got read_lines(int lines) {
        Got got;
        char buf[65536];
        for (;;) {
            int seen = 0;
            for (char c : got.text) seen += c == '\n';
            if (lines >= 0 && seen >= lines) return got;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                got.text.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            got.closed = n == 0 || errno == ECONNRESET;
            return got;
        }
    }
    Got read_to_end() { return read_lines(-1); }

private:
    int fd_ = -1;
};

// The agent's side: the pipe served with a request channel whose receiving
// end the test holds in place of the main loop.
class PipeFixture : public ::testing::Test {
protected:
    PipeFixture() : channel_(daemon::request_channel()), requests(channel_.first), inbox(std::move(channel_.second)) {}

    ~PipeFixture() override { stop.cancel(); }

    void serve(ipc::PipeSettings settings = {}) {
        auto pipe = rt.block_on(ipc::claim_control_pipe(settings));
        ASSERT_TRUE(pipe) << pipe.error();
        instance = std::move(pipe->instance);
        auto ended = std::make_shared<std::promise<void>>();
        server_ended = ended->get_future();
        auto run = [](platform::LocalListener l, daemon::StatusWatch s, daemon::RequestSender r, ipc::PipeSettings p,
                      runtime::CancellationToken token, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
            (void)co_await ipc::run_control_pipe(std::move(l), std::move(s), std::move(r), std::move(p),
                                                 std::move(token));
            done->set_value();
        };
        runtime::spawn(asio::make_strand(rt.executor()), "control pipe server",
                       run(std::move(pipe->listener), status, requests, settings, stop, std::move(ended)));
    }

    std::filesystem::path socket() const { return ipc::control_pipe_path().socket; }

    // One request over ipc_call, bounded so that a broken test fails instead
    // of hanging.
    strell_core::Result<ipc::Reply> call(ipc::Request request) {
        using Outcome = std::optional<strell_core::Result<ipc::Reply>>;
        auto race = [](ipc::Request request) -> asio::awaitable<Outcome> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer t(co_await asio::this_coro::executor, 20s);
            auto r = co_await (ipc::ipc_call(std::move(request)) || t.async_wait(asio::use_awaitable));
            if (r.index() != 0) co_return std::nullopt;
            co_return std::move(std::get<0>(r));
        };
        Outcome out = rt.block_on(
            asio::co_spawn(asio::make_strand(rt.executor()), race(std::move(request)), asio::use_awaitable));
        if (!out) return strell_core::unexpected(strell_core::CoreError::other("the test's limit passed"));
        return std::move(*out);
    }

    strell_test_support::TempDir dir{"ipc"};
    strell_test_support::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", dir.path().string()};
    daemon::StatusWatch status{sample_snapshot()};

private:
    std::pair<daemon::RequestSender, daemon::RequestReceiver> channel_;

protected:
    daemon::RequestSender requests;
    std::optional<daemon::RequestReceiver> inbox;
    std::optional<platform::InstanceLock> instance;
    runtime::CancellationToken stop;
    // Ready once the server served by serve() has ended.
    std::future<void> server_ended;
    runtime::Runtime rt{{.worker_threads = 2, .blocking = {}}};
};

}  // namespace ipc_test
