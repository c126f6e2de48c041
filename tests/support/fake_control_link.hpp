#pragma once
// A control session double: records every put and close in one ordered log,
// answers the router question as told, and can be told to hang on puts or
// on the close, as a router that stopped answering makes a real one do.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/daemon/api/control_link.hpp"

namespace strell_test_support {

class FakeControlLink final : public strell_core::daemon::ControlLink {
public:
    struct Put {
        std::string key;
        std::string payload;
        friend bool operator==(const Put&, const Put&) = default;
    };
    // What the test sees and steers; shared with every copy of the link.
    struct Log {
        mutable std::mutex mu;
        std::vector<Put> puts;
        // "put {key}" and "close", in the order they happened.
        std::vector<std::string> events;
        std::atomic<bool> router{true};
        // Puts whose payload holds this text hang (none when empty; "{" for all).
        std::string hang_when;
        std::atomic<bool> hang_close{false};
        std::atomic<bool> fail_puts{false};

        std::vector<Put> all_puts() const {
            std::lock_guard lk(mu);
            return puts;
        }
        std::vector<std::string> all_events() const {
            std::lock_guard lk(mu);
            return events;
        }
        void hang_puts_with(std::string text) {
            std::lock_guard lk(mu);
            hang_when = std::move(text);
        }
    };

    explicit FakeControlLink(std::shared_ptr<Log> log = std::make_shared<Log>()) : log_(std::move(log)) {}
    const std::shared_ptr<Log>& log() const { return log_; }

    bool has_router() const override { return log_->router; }

    boost::asio::awaitable<strell_core::Expected<void, std::string>> put(std::string key,
                                                                         std::string payload) override {
        bool hangs = false;
        {
            std::lock_guard lk(log_->mu);
            hangs = !log_->hang_when.empty() && payload.find(log_->hang_when) != std::string::npos;
            log_->events.push_back("put " + key);
            log_->puts.push_back(Put{std::move(key), std::move(payload)});
        }
        if (hangs) co_await hang();
        if (log_->fail_puts) co_return strell_core::unexpected(std::string("put refused"));
        co_return strell_core::Expected<void, std::string>{};
    }

    boost::asio::awaitable<void> close() override {
        {
            std::lock_guard lk(log_->mu);
            log_->events.push_back("close");
        }
        if (log_->hang_close) co_await hang();
    }

private:
    static boost::asio::awaitable<void> hang() {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        boost::system::error_code ec;
        co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    std::shared_ptr<Log> log_;
};

}  // namespace strell_test_support
