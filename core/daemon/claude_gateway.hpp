#pragma once
// The Claude gateway's listener and its start and stop. It runs exactly
// while a Claude app is connected: the main loop syncs it after its start-up,
// when a local request says the connected apps changed, and on every
// telemetry step. A listener that ended (its port was taken) is started again
// no sooner than the hold-off after the sync that noticed it.
//
// It listens on 127.0.0.1 only and forwards to the serving proxy on
// 127.0.0.1, whatever host the serving proxy binds; both ports are read each
// time a listener starts. Stopping it closes the listening socket; the
// connections already open run on until they end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/anthropic/gateway.hpp"

namespace strell_core::daemon {

struct DaemonContext;

struct ClaudeGatewaySettings {
    // Open connections at most: one beyond them takes the place of the one
    // that has waited longest for a request, or is closed at once while every
    // one has a request in flight.
    std::size_t max_connections = 512;
    // How long a start waits after a listener ended.
    std::chrono::milliseconds retry_hold{60'000};
    std::chrono::milliseconds accept_pause{100};
    // A request's head must arrive whole within this.
    std::chrono::milliseconds head_time_limit{30'000};
};

// A running (or ended, not yet noticed) listener.
class ClaudeGatewayTask {
public:
    ClaudeGatewayTask() : ended_(std::make_shared<std::atomic<bool>>(false)) {}
    bool finished() const { return ended_->load(std::memory_order_acquire); }
    // Closes the listener at its next wait; returns at once.
    void cancel() const { stop_.cancel(); }

    const runtime::CancellationToken& stop() const { return stop_; }
    const std::shared_ptr<std::atomic<bool>>& ended() const { return ended_; }

private:
    runtime::CancellationToken stop_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

// Binds 127.0.0.1 on facts::claude_gateway_port() (8120) and serves every
// connection of this user's programs with run_claude_gateway, forwarding to
// facts::serve_port() (8100), until `stop`. A port that can't be bound, or a client that can't be
// built, logs "Claude gateway not started" and ends the task. Run it on a
// strand; connections are served on `io`, the runtime's own executor.
boost::asio::awaitable<void> run_claude_gateway_listener(boost::asio::any_io_executor io,
                                                         serve::anthropic::ServedModelsWatch models,
                                                         runtime::BlockingPool* pool, ClaudeGatewaySettings settings,
                                                         runtime::CancellationToken stop);

// What a sync works with besides the agent's context.
struct ClaudeGatewayScope {
    boost::asio::any_io_executor io;
    runtime::BlockingPool& pool;
    std::filesystem::path root;
    ClaudeGatewaySettings settings;
    const runtime::Clock& clock;
};

// Starts or stops the listener to match whether a Claude app is connected
// (checked on the pool; a check that fails counts as none). Reads and writes
// the context's claude_gateway_task and claude_gateway_retry_at; runs on the
// main loop's task.
boost::asio::awaitable<void> sync_claude_gateway(ClaudeGatewayScope scope, DaemonContext& ctx);

}  // namespace strell_core::daemon
