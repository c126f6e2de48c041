/*
 * Lets a test body written as plain blocking code drive coroutines that run on other threads. Each
 * step goes through run, which spawns the coroutine and waits on a promise that fulfil sets; open,
 * put, subscribe and receive are thin layers over it. Sessions that open are also kept in the
 * fixture, so they last until its destructor even if the test drops its own pointer. run blocks
 * its caller, so it belongs on the test's thread, not on one of the two that serve the io_context.
 */
#pragma once
// A client session against the test router on loopback: an io_context with
// two threads, and blocking helpers that run one step of the session on it.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "core/runtime/spawn.hpp"
#include "core/transport/zenoh/session.hpp"
#include "tests/support/zenoh_router.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::transport::zenoh::session_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using strell_test_support::eventually;

class SessionTest : public ::testing::Test {
protected:
    // Without the work guard, run() would return as soon as nothing was pending, and later steps
    // would find no thread.
    SessionTest() : work_(asio::make_work_guard(ioc_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // The sessions are released while the threads still run. stop() then makes run() return even
    // with coroutines pending, and the joins must come before the threads and the io_context are
    // destroyed.
    ~SessionTest() override {
        sessions_.clear();
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs a coroutine on the test's io_context and waits for its result.
    template <class F>
    auto run(F f) {
        using T = typename decltype(f())::value_type;
        std::promise<T> done;
        auto result = done.get_future();
        runtime::spawn(ioc_.get_executor(), "test step", fulfil(std::move(f), &done));
        if (result.wait_for(strell_test_support::patience(30s)) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish";
            // The coroutine still points at `done` on this stack frame, so returning after a
            // timeout would leave it a dangling pointer.
            std::abort();
        }
        return result.get();
    }

    // Takes `f` by value: a lambda that is a coroutine reads its captures through the closure,
    // which therefore has to live in this frame across the co_await.
    template <class F, class T>
    static asio::awaitable<void> fulfil(F f, std::promise<T>* done) {
        T value = co_await f();
        done->set_value(std::move(value));
    }

    Expected<Session::Ptr, std::string> open(std::vector<std::string> endpoints, SessionSettings s = fast(),
                                             std::optional<UsrPwd> cred = std::nullopt) {
        SessionConfig cfg;
        cfg.endpoints = std::move(endpoints);
        cfg.usrpwd = std::move(cred);
        auto r = run([&] { return Session::open(ioc_.get_executor(), cfg, s); });
        if (r) sessions_.push_back(*r);
        return r;
    }

    Session::Ptr open_ok(std::vector<std::string> endpoints, SessionSettings s = fast()) {
        auto r = open(std::move(endpoints), s);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : nullptr;
    }

    static SessionSettings fast() {
        SessionSettings s;
        s.open_timeout = 2s;
        s.reconnect_initial = 50ms;
        s.reconnect_max = 200ms;
        s.close_timeout = 2s;
        return s;
    }

    Expected<void, std::string> put(const Session::Ptr& s, std::string key, std::string payload) {
        return run([&] { return s->put(key, payload); });
    }

    std::shared_ptr<Subscriber> subscribe(const Session::Ptr& s, std::string key) {
        auto r = run([&] { return s->subscribe(key); });
        EXPECT_TRUE(r) << r.error();
        return r ? *r : nullptr;
    }

    Expected<Sample, std::string> receive(const std::shared_ptr<Subscriber>& sub) {
        return run([&] { return sub->receive(); });
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::vector<Session::Ptr> sessions_;
};

}  // namespace strell_core::transport::zenoh::session_testing
