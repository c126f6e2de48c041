#include "core/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/log/capture.hpp"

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

}  // namespace
}  // namespace strell_core::runtime
