#include "core/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log/capture.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::runtime {
namespace {

namespace asio = boost::asio;
using log::Capture;
using log::Level;

asio::awaitable<void> fails_with(std::exception_ptr e) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::rethrow_exception(e);
}

asio::awaitable<void> ends_quietly() { co_return; }

TEST(Spawn, AnEscapedExceptionIsLoggedWithTheTasksNameAndHandedOn) {
    struct Case {
        const char* task;
        std::exception_ptr thrown;
        const char* logged;
    };
    const Case cases[] = {
        {"pipe server", std::make_exception_ptr(std::runtime_error("accept broke")), "accept broke"},
        {"odd task", std::make_exception_ptr(42), "an exception that is not a std::exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        Capture logs{"strell_core::runtime"};
        asio::io_context io;
        std::optional<std::string> handed_on;
        spawn(io.get_executor(), c.task, fails_with(c.thrown),
              [&](std::exception_ptr e) { handed_on = describe_exception(e); });
        io.run();
        EXPECT_TRUE(logs.contains(Level::Error, "background task failed", {{"task", c.task}, {"error", c.logged}}))
            << logs.text();
        EXPECT_EQ(handed_on, std::optional<std::string>(c.logged));
    }
}

TEST(Spawn, ATaskThatEndsNormallyIsNeitherLoggedNorHandedOn) {
    Capture logs{"strell_core::runtime"};
    asio::io_context io;
    bool handed_on = false;
    spawn(io.get_executor(), "quiet", ends_quietly(), [&](std::exception_ptr) { handed_on = true; });
    // Without a failure callback a failure is still logged.
    spawn(io.get_executor(), "unwatched", fails_with(std::make_exception_ptr(std::runtime_error("x"))));
    io.run();
    EXPECT_FALSE(handed_on);
    EXPECT_EQ(logs.count("background task failed"), 1u) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, "background task failed", {{"task", "unwatched"}}));
}

// Reads one byte; the socket goes with the coroutine as soon as the read ends.
asio::awaitable<void> read_one_byte(asio::ip::tcp::socket socket) {
    char c;
    boost::system::error_code ec;
    co_await socket.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> read_unless_stopped(asio::ip::tcp::socket socket, CancellationToken stop,
                                          std::shared_ptr<std::atomic<bool>> ended) {
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await (read_one_byte(std::move(socket)) || stop.cancelled());
    ended->store(true);
}

// The read's byte and the token's cancel arrive at once, on different
// threads of the runtime. Were the task's two sides run beside each other,
// the token's side would cancel a read that had just ended and taken its
// socket along (a use after free under the address sanitizer, a race under
// the thread sanitizer).
TEST(Spawn, ARaceOnTheRuntimeNeverCancelsAReadWhoseSocketIsGone) {
    using asio::ip::tcp;
    Runtime rt(RuntimeSettings{4, {}});
    tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (int i = 0; i < 300; ++i) {
        tcp::socket reading(rt.io());
        reading.connect(acceptor.local_endpoint());
        tcp::socket writing = acceptor.accept();
        CancellationToken stop;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        spawn(rt.executor(), "race", read_unless_stopped(std::move(reading), stop, ended));
        const char byte = 'x';
        asio::write(writing, asio::buffer(&byte, 1));
        stop.cancel();
        const strell_test_support::Deadline limit(std::chrono::seconds(10));
        while (!ended->load() && !limit.passed()) std::this_thread::yield();
        ASSERT_TRUE(ended->load()) << "round " << i;
    }
}

}  // namespace
}  // namespace strell_core::runtime
