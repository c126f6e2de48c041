// A caller that gives up on a request, as a stall watch or an answer limit
// does: the connection closes and is never handed out again.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

class CancelTest : public StandInClientTest {};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST_F(CancelTest, ARequestCancelledByItsCallerClosesItsConnection) {
    using namespace asio::experimental::awaitable_operators;
    server.on("GET", "/silent", StandInReply::nothing().silence());
    server.on("GET", "/stuck", StandInReply::status(200).length(10).send("12345").silence());
    server.on("GET", "/n", StandInReply::text("n"));

    // The caller gives up waiting for the head (once the request is out, so
    // that a slow machine still shows a connection that was used), then for
    // the rest of a body.
    auto sent_then_wait = [&]() -> asio::awaitable<void> {
        while (server.requests().empty()) co_await sleep_for(5ms);
        co_await sleep_for(20ms);
    };
    auto give_up_on_head = [&]() -> asio::awaitable<std::size_t> {
        auto raced = co_await (client.send(get(url("/silent"))) || sent_then_wait());
        co_return raced.index();
    };
    EXPECT_EQ(run(give_up_on_head()), 1u);
    auto give_up_on_body = [&]() -> asio::awaitable<std::string> {
        auto reply = co_await client.send(get(url("/stuck")));
        if (!reply) co_return reply.error().text();
        auto first = co_await reply->next_piece();
        if (!first) co_return first.error().text();
        auto raced = co_await (reply->next_piece() || sleep_for(50ms));
        if (raced.index() != 1) co_return "the body went on";
        // The reply stays unusable after the cancelled read.
        auto after = co_await reply->next_piece();
        co_return after ? "read on after a cancel" : std::string(kind_words(after.error().kind));
    };
    EXPECT_EQ(run(give_up_on_body()), kind_words(ClientErrorKind::Cancelled));

    EXPECT_EQ(client.idle_connections(), 0u);
    ASSERT_FALSE(fetch(client, get(url("/n"))).error);
    std::vector<std::uint64_t> ids;
    for (const auto& r : server.requests()) ids.push_back(r.connection);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace strell_core::http::test
