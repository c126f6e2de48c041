// Requests given up while their connection is still being opened: by the
// connect limit, with the request tasks on several worker threads at once,
// and by callers racing a request against a timer while the connect hangs.
// A connect left behind must never touch a socket that is gone (the
// sanitizer sees that), and every request still ends, soon.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/port_holder.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::HangingListener;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

std::string url_of(const HangingListener& listener) {
    return "http://127.0.0.1:" + std::to_string(listener.port()) + "/n";
}

asio::awaitable<void> wait_us(int us) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(us));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> send_once(Client client, std::string url) {
    auto reply = co_await client.send(get(std::move(url)));
    (void)reply;
}

asio::awaitable<void> send_or_give_up(Client client, std::string url, int give_up_us) {
    using namespace asio::experimental::awaitable_operators;
    auto sent = send_once(std::move(client), std::move(url));
    auto given_up = wait_us(give_up_us);
    auto raced = co_await (std::move(sent) || std::move(given_up));
    (void)raced;
}

class AbandonedConnect : public HttpClientTest {
protected:
    // Starts `count` request tasks made by `task(i)` on the executor
    // `on(i)`, and waits until all of them ended.
    template <class Task, class On>
    bool all_end(int count, Task task, On on) {
        std::atomic<int> left{count};
        std::promise<void> ended;
        for (int i = 0; i < count; ++i) {
            asio::co_spawn(on(i), task(i), [&](std::exception_ptr e) {
                EXPECT_FALSE(e);
                if (--left == 0) ended.set_value();
            });
        }
        return ended.get_future().wait_for(30s) == std::future_status::ready;
    }
};

TEST_F(AbandonedConnect, TheConnectLimitCutsConnectsOnAnyThreadSafely) {
    HttpStandIn server;
    server.on("GET", "/n", StandInReply::text("n"));
    const std::string url = server.base_url() + "/n";
    // A limit that has passed by the time the connect is under way, and one
    // about as long as a loopback connect takes, so that the two meet.
    std::vector<Client> clients;
    for (int ms : {0, 1}) {
        ClientSettings settings;
        settings.connect_timeout = std::chrono::milliseconds(ms);
        clients.push_back(make_client(settings));
    }
    for (int round = 0; round < 50; ++round) {
        // The bare executor: the tasks' steps run on whichever worker is free.
        auto task = [&](int i) { return send_once(clients[static_cast<std::size_t>(i) % 2], url); };
        auto on = [&](int) { return rt.executor(); };
        ASSERT_TRUE(all_end(64, task, on)) << "round " << round;
    }
    EXPECT_FALSE(fetch(make_client(), get(url)).error);
}

TEST_F(AbandonedConnect, CallersThatGiveUpEndTheirHangingConnectsAtOnce) {
    HangingListener listener;
    ClientSettings settings;
    settings.connect_timeout = 120s;  // far beyond the wait below: only the callers end them
    const Client client = make_client(settings);
    for (int round = 0; round < 10; ++round) {
        auto task = [&](int i) { return send_or_give_up(client, url_of(listener), (i * 37 + round * 11) % 500); };
        // Each caller on a strand of its own, as the agent's tasks are.
        auto on = [&](int) { return asio::make_strand(rt.executor()); };
        ASSERT_TRUE(all_end(64, task, on)) << "round " << round;
    }
    EXPECT_EQ(client.idle_connections(), 0u);
}

}  // namespace
}  // namespace strell_core::http::test
