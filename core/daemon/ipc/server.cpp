#include "core/daemon/ipc/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <memory>

#include "core/log/log.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/supervise.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"

namespace strell_core::daemon::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "strell_core::daemon";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The process ran short of something while taking a client; that passes.
bool is_shortage(const CoreError& e) {
    if (e.kind() != CoreError::Kind::Io || e.io_code().category() != std::system_category()) return false;
    const int v = e.io_code().value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

void log_socket_failed(const CoreError& e) {
    LOG_ERROR(kTarget, "control socket failed", {"error", e.to_string()});
}

// The pipe's folder is someone else's, or open to others: only the person
// can change that, so the start is not worth repeating (the supervisor
// leaves it). Logged and returned with the folder and what to do.
std::optional<CoreError> folder_refused(const CoreError& e) {
    if (e.kind() != CoreError::Kind::Coded || e.code() != platform::kPipeFolderRefused) return std::nullopt;
    CoreError refused = CoreError::coded(std::string(platform::kStartBlocked), "the control pipe's folder " + e.to_string());
    log_socket_failed(refused);
    return refused;
}

// The connection tasks still running. The server's end waits for them: a
// reply under way at the stop (the one to Shutdown among them) is written
// before the run, and with it the process, ends.
struct LiveConnections {
    std::atomic<std::size_t> count{0};
    runtime::Notify none_left;
};

// Counts one connection task for as long as its frame lives, so that a task
// that throws or is destroyed unfinished is let go of too.
struct CountedConnection {
    explicit CountedConnection(std::shared_ptr<LiveConnections> l) : live(std::move(l)) { ++live->count; }
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    ~CountedConnection() {
        if (--live->count == 0) live->none_left.notify_one();
    }
    std::shared_ptr<LiveConnections> live;
};

// One connection, counted while its frame (and with it `counted`) lives.
asio::awaitable<void> serve_counted(std::shared_ptr<CountedConnection> counted, platform::LocalStream stream,
                                    StatusWatch status, RequestSender requests, ConnectionSettings settings,
                                    runtime::CancellationToken stop) {
    co_await serve_pipe_connection(std::move(stream), std::move(status), std::move(requests), std::move(settings),
                                   std::move(stop));
}

// Waits, at most `limit`, until no connection task is left.
asio::awaitable<void> wait_for_connections(std::shared_ptr<LiveConnections> live, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    while (live->count.load() > 0) {
        auto woke = co_await (live->none_left.notified() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 1) {
            LOG_WARN(kTarget, "control pipe connections still open at the end; closing them",
                     {"connections", live->count.load()});
            co_return;
        }
    }
}

}  // namespace

CoreError already_running_error() {
    return CoreError::other(std::string(platform::kProductName) + " is already running on this computer; `" +
                            std::string(platform::kCommandName) + " status` shows it. A second copy would sign in as this device too");
}

asio::awaitable<Result<ControlPipe>> claim_control_pipe(PipeSettings settings, platform::LocalSocketPath path) {
    std::optional<platform::InstanceLock> instance;
    for (unsigned retries = 0;; ++retries) {
        auto lock = platform::InstanceLock::try_acquire(path);
        if (!lock) {
            if (auto refused = folder_refused(lock.error())) co_return unexpected(std::move(*refused));
            log_socket_failed(lock.error());
            co_return unexpected(CoreError::other("the control pipe's lock " + path.lock.string() +
                                                  " can't be taken: " + lock.error().to_string()));
        }
        if (*lock) {
            instance.emplace(std::move(**lock));
            break;
        }
        if (retries >= settings.claim_retries) co_return unexpected(already_running_error());
        co_await pause(settings.claim_retry_pause);
    }
    auto listener = platform::LocalListener::bind(co_await asio::this_coro::executor, path, *instance);
    if (!listener) {
        if (auto refused = folder_refused(listener.error())) co_return unexpected(std::move(*refused));
        log_socket_failed(listener.error());
        co_return unexpected(CoreError::other("the control pipe's socket " + path.socket.string() +
                                              " can't be made: " + listener.error().to_string()));
    }
    Result<ControlPipe> claimed(ControlPipe{std::move(*instance), std::move(*listener)});
    co_return claimed;
}

asio::awaitable<Result<void>> run_control_pipe(platform::LocalListener listener, StatusWatch status,
                                               RequestSender requests, PipeSettings settings,
                                               runtime::CancellationToken stop) {
    auto executor = co_await asio::this_coro::executor;
    auto live = std::make_shared<LiveConnections>();
    for (;;) {
        auto taken = co_await (listener.accept() || stop.cancelled());
        if (taken.index() != 0) {
            // No new clients from here on: the socket goes first, so a client
            // arriving now learns at once that the agent is gone.
            { platform::LocalListener closed = std::move(listener); }
            co_await wait_for_connections(live, settings.close_limit);
            co_return Result<void>{};
        }
        Result<platform::LocalStream>& client = std::get<0>(taken);
        if (!client) {
            if (is_shortage(client.error())) {
                LOG_WARN(kTarget, "control pipe client not taken", {"error", client.error().to_string()});
                co_await pause(settings.accept_pause);
                continue;
            }
            log_socket_failed(client.error());
            co_return unexpected(std::move(client.error()));
        }
        // A strand per connection: the waits a connection races against its
        // timers never run on two threads at once.
        auto counted = std::make_shared<CountedConnection>(live);
        runtime::spawn(runtime::own_strand(executor), "control pipe connection",
                       serve_counted(std::move(counted), std::move(*client), status, requests, settings.connection,
                                     stop));
    }
}

}  // namespace strell_core::daemon::ipc
