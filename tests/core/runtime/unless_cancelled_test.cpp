/*
 * Runs short coroutines through unless_cancelled next to a token and checks the ways it can end:
 * with the work's value, with the work's own exception, or empty once the token is cancelled. Work
 * that returns a value comes back as an optional, work without one as a bool. Both helpers sleep
 * and then throw or finish, so the length of the sleep decides whether the work or the token comes
 * first.
 */
#include "core/runtime/unless_cancelled.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

// Not the harness's own "did not finish in time" error.
struct Broken : std::logic_error {
    using std::logic_error::logic_error;
};

asio::awaitable<std::string> answer_after(std::chrono::milliseconds wait, bool fail) {
    co_await sleep_for(wait);
    if (fail) throw Broken("broken answer");
    co_return std::string("answer");
}

asio::awaitable<void> finish_after(std::chrono::milliseconds wait, bool fail) {
    co_await sleep_for(wait);
    if (fail) throw Broken("broken work");
}

// The token is never cancelled in the failing cases: a failure must not wait
// for it.
TEST(UnlessCancelled, GivesTheValueTheFailureAtOnceOrNothingOnceCancelled) {
    Threads threads(2);
    CancellationToken idle;

    EXPECT_EQ(threads.run(unless_cancelled(answer_after(1ms, false), idle)), std::optional<std::string>("answer"));
    EXPECT_TRUE(threads.run(unless_cancelled(finish_after(1ms, false), idle)));

    EXPECT_THROW(threads.run(unless_cancelled(answer_after(1ms, true), idle), 5s), Broken);
    EXPECT_THROW(threads.run(unless_cancelled(finish_after(0ms, true), idle), 5s), Broken);

    CancellationToken stop;
    // An hour outlasts the test, so only the cancel can end these two. The second would throw
    // after its sleep, so its false result also shows the throw was never reached.
    auto waiting = start(threads.io, unless_cancelled(answer_after(std::chrono::hours(1), false), stop));
    auto working = start(threads.io, unless_cancelled(finish_after(std::chrono::hours(1), true), stop));
    stop.cancel();
    ASSERT_TRUE(eventually([&] { return waiting->done && working->done; }));
    ASSERT_TRUE(waiting->succeeded());
    EXPECT_EQ(*waiting->value, std::nullopt) << "the work cut short by the token is no failure";
    ASSERT_TRUE(working->succeeded());
    EXPECT_FALSE(*working->value);

    CancellationToken already;
    already.cancel();
    EXPECT_EQ(threads.run(unless_cancelled(answer_after(std::chrono::hours(1), false), already)), std::nullopt);
}

}  // namespace
}  // namespace strell_core::runtime
