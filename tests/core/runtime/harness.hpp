#pragma once
// Test drivers for coroutine code: start a coroutine and look at its outcome
// later (with io.poll() for step-by-step tests), or run one on a pool of
// io_context threads with a time limit instead of hanging.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "tests/support/eventually.hpp"

namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A generous limit for anything the tests wait on; it only matters when a
// test is about to fail.
inline constexpr auto kLimit = 10s;

template <class T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::atomic<bool> done{false};
    std::optional<Value> value;
    std::exception_ptr error;

    bool succeeded() const { return done && value.has_value(); }
    // Ended with operation_aborted, as a cancelled wait does.
    bool aborted() const {
        if (!done || !error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
};

template <class T>
asio::awaitable<void> record(asio::awaitable<T> a, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            out->value.emplace();
        } else {
            out->value.emplace(co_await std::move(a));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// Starts `a` on `ex`; its outcome fills in when it ends. With `cancel`, the
// coroutine can be cancelled through that signal.
template <class ContextOrExecutor, class T>
std::shared_ptr<Outcome<T>> start(ContextOrExecutor&& ex, asio::awaitable<T> a,
                                  asio::cancellation_signal* cancel = nullptr) {
    auto out = std::make_shared<Outcome<T>>();
    auto noop = [](std::exception_ptr) {};
    if (cancel)
        asio::co_spawn(ex, record(std::move(a), out), asio::bind_cancellation_slot(cancel->slot(), noop));
    else
        asio::co_spawn(ex, record(std::move(a), out), noop);
    return out;
}

// Runs what is ready on a single-threaded io_context without blocking (an
// io_context that ran out of work stops, so it is restarted first).
inline void step(asio::io_context& io) {
    io.restart();
    io.poll();
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// An io_context run by `n` threads for the life of the object.
class Threads {
public:
    explicit Threads(int n) : io(n), guard_(io.get_executor()) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Threads() { stop(); }

    void stop() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    asio::any_io_executor ex() { return io.get_executor(); }

    // Runs `a` on the threads and returns its result; throws when it doesn't
    // finish within `limit` (the test fails instead of hanging).
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::steady_clock::duration limit = kLimit) {
        std::promise<void> finished;
        auto fut = finished.get_future();
        auto out = std::make_shared<Outcome<T>>();
        asio::co_spawn(io, record(std::move(a), out), [&finished](std::exception_ptr) { finished.set_value(); });
        if (fut.wait_for(limit) != std::future_status::ready) {
            stop();
            throw std::runtime_error("coroutine did not finish in time");
        }
        if (out->error) std::rethrow_exception(out->error);
        if constexpr (!std::is_void_v<T>) return std::move(*out->value);
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

using strell_test_support::eventually;

}  // namespace runtime_test
