// The client's connection pool, seen from the stand-in's request log: reuse,
// replacement of connections the server closed, requests never sent twice,
// and connections of dropped or unfinished replies never reused.

#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;

std::vector<std::uint64_t> connection_ids(const HttpStandIn& server) {
    std::vector<std::uint64_t> ids;
    for (const auto& r : server.requests()) ids.push_back(r.connection);
    return ids;
}

class PoolTest : public StandInClientTest {};

TEST_F(PoolTest, TenSequentialRequestsShareOneConnection) {
    server.on("GET", "/n", StandInReply::text("n"));
    server.on("POST", "/echo", [](const StandInRequest& r) { return StandInReply::text(r.body); });
    for (int i = 0; i < 10; ++i) {
        Fetched f = i % 2 ? fetch(client, post(url("/echo"), "body " + std::to_string(i))) : fetch(client, get(url("/n")));
        ASSERT_FALSE(f.error) << f.error->text();
        EXPECT_EQ(f.body, i % 2 ? "body " + std::to_string(i) : "n");
    }
    EXPECT_EQ(connection_ids(server), std::vector<std::uint64_t>(10, 1));
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(client.idle_connections(), 1u);
}

// A body read in large pieces, as a download reads it, arrives whole and
// leaves its connection fit for the next request.
TEST_F(PoolTest, AConnectionReadInLargePiecesIsReusedIntact) {
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    server.on("GET", "/big", StandInReply::text(big));
    server.on("GET", "/n", StandInReply::text("n"));
    auto read_big = [&]() -> asio::awaitable<std::string> {
        auto reply = co_await client.send(get(url("/big")));
        if (!reply) co_return "send failed: " + reply.error().text();
        reply->read_in_pieces_of(1u << 20);
        std::string body;
        for (;;) {
            auto piece = co_await reply->next_piece();
            if (!piece) co_return "read failed: " + piece.error().text();
            if (piece->empty()) co_return body;
            body.append(*piece);
        }
    };
    const std::string got = run(read_big());
    EXPECT_TRUE(got == big) << got.size() << " bytes: " << got.substr(0, 80);
    Fetched after = fetch(client, get(url("/n")));
    ASSERT_FALSE(after.error) << after.error->text();
    EXPECT_EQ(after.body, "n");
    EXPECT_EQ(connection_ids(server), (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(PoolTest, APooledConnectionTheServerClosedIsReplacedUnseen) {
    server.on("GET", "/n", StandInReply::text("n"));
    // The server drops the first connection after its reply, without saying so.
    server.on("GET", "/once", StandInReply::text("once").close());

    ASSERT_FALSE(fetch(client, get(url("/n"))).error);
    // The reply can reach the client a moment before the server's side of the
    // connection starts waiting for the next request: ask until it is closed.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        server.close_idle_connections();
        closed = server.wait_for_closed(1, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(closed);
    Fetched second = fetch(client, get(url("/once")));
    ASSERT_FALSE(second.error) << second.error->text();
    ASSERT_TRUE(server.wait_for_closed(2));
    Fetched third = fetch(client, get(url("/n")));
    ASSERT_FALSE(third.error) << third.error->text();

    EXPECT_EQ(connection_ids(server), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(PoolTest, ARequestThatMayHaveArrivedIsNeverSentAgain) {
    server.on("GET", "/n", StandInReply::text("n"));
    // Reads the whole request, then hangs up without a word.
    server.on("POST", "/infer", StandInReply::nothing().close());

    ASSERT_FALSE(fetch(client, get(url("/n"))).error);
    Fetched f = fetch(client, post(url("/infer"), R"({"model":"m"})"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, ClientErrorKind::ResetBeforeStatus);
    // Give a retry every chance to show up before counting.
    ASSERT_TRUE(server.wait_for_closed(1));
    ASSERT_FALSE(fetch(client, get(url("/n"))).error);
    std::size_t posts = 0;
    for (const auto& r : server.requests()) posts += r.method == "POST";
    EXPECT_EQ(posts, 1u);
    EXPECT_EQ(connection_ids(server), (std::vector<std::uint64_t>{1, 1, 2}));
}

TEST_F(PoolTest, ADroppedReplyClosesItsConnection) {
    Gate rest;
    server.on("GET", "/half", StandInReply::status(200).length(10).send("12345").wait(rest).send("67890"));
    server.on("GET", "/n", StandInReply::text("n"));

    auto first_piece = [&]() -> asio::awaitable<std::string> {
        auto reply = co_await client.send(get(url("/half")));
        if (!reply) co_return reply.error().text();
        auto piece = co_await reply->next_piece();
        co_return piece ? std::string(*piece) : piece.error().text();
        // The reply is dropped here, half read.
    };
    EXPECT_EQ(run(first_piece()), "12345");
    rest.open();
    ASSERT_TRUE(server.wait_for_closed(1));
    EXPECT_EQ(client.idle_connections(), 0u);
    ASSERT_FALSE(fetch(client, get(url("/n"))).error);
    EXPECT_EQ(connection_ids(server), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(PoolTest, ConnectionsThatCannotCarryAnotherRequestAreNotKept) {
    struct Case {
        const char* name;
        StandInReply reply;
        Headers request_headers;
    };
    const Case cases[] = {
        {"server says close", StandInReply::status(200).header("connection", "close").body("x"), {}},
        {"client says close", StandInReply::text("x"), {{"connection", "close"}}},
        {"body up to the end of the connection", StandInReply::status(200).send("x").close(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpStandIn s;
        s.on("GET", "/x", c.reply);
        Client fresh = make_client();
        Request r = get(s.base_url() + "/x");
        r.headers = c.request_headers;
        Fetched f = fetch(fresh, r);
        ASSERT_FALSE(f.error) << f.error->text();
        EXPECT_EQ(f.body, "x");
        EXPECT_EQ(fresh.idle_connections(), 0u);
        ASSERT_FALSE(fetch(fresh, r).error);
        EXPECT_EQ(s.connections_accepted(), 2u);
    }
}

TEST_F(PoolTest, IdleConnectionsAreBoundedPerHost) {
    server.on("GET", "/n", StandInReply::text("n"));
    ClientSettings settings;
    settings.max_idle_per_host = 2;
    Client bounded = make_client(settings);
    // Three replies open at once need three connections; two are kept.
    auto three = [&]() -> asio::awaitable<std::size_t> {
        std::vector<Reply> open;
        for (int i = 0; i < 3; ++i) {
            auto reply = co_await bounded.send(get(url("/n")));
            if (!reply) co_return 0;
            open.push_back(std::move(*reply));
        }
        for (auto& reply : open) {
            auto body = co_await reply.read_body();
            if (!body) co_return 0;
        }
        co_return bounded.idle_connections();
    };
    EXPECT_EQ(run(three()), 2u);
    EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(PoolTest, IdleConnectionsPastTheirTimeAreNotReused) {
    server.on("GET", "/n", StandInReply::text("n"));
    ClientSettings settings;
    settings.idle_timeout = 0ms;
    Client brief = make_client(settings);
    ASSERT_FALSE(fetch(brief, get(url("/n"))).error);
    ASSERT_FALSE(fetch(brief, get(url("/n"))).error);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

// One connection's watchdog serves request after request: a limit sooner
// than the one the request before left pending still ends its request at its
// own time, and a later one lets a slow answer through after the earlier
// limit's moment has passed.
TEST_F(PoolTest, EachRequestOnAKeptConnectionHasItsOwnTimeLimit) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first_limit, second_limit;
        StandInReply second_reply;
        bool times_out;
    };
    const Case cases[] = {
        {"a short limit after a long one", 30s, 200ms, StandInReply::nothing().silence(), true},
        {"a long limit after a short one", 200ms, 30s, StandInReply::nothing().delay(500ms).raw(
                                                           "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpStandIn stand_in;
        stand_in.on("GET", "/first", StandInReply::text("first"));
        stand_in.on("GET", "/second", c.second_reply);
        Client fresh = make_client();
        Request first = get(stand_in.base_url() + "/first");
        first.read_timeout = c.first_limit;
        const Fetched answered = fetch(fresh, first);
        ASSERT_FALSE(answered.error) << answered.error->text();

        Request second = get(stand_in.base_url() + "/second");
        second.read_timeout = c.second_limit;
        const auto began = std::chrono::steady_clock::now();
        const Fetched f = fetch(fresh, second);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(connection_ids(stand_in), (std::vector<std::uint64_t>{1, 1}));
        if (c.times_out) {
            ASSERT_TRUE(f.error);
            EXPECT_EQ(f.error->kind, ClientErrorKind::Timeout);
            EXPECT_NE(f.error->text().find("200 ms"), std::string::npos) << f.error->text();
            EXPECT_GE(took, c.second_limit);
            EXPECT_LT(took, strell_test_support::patience(5s));
        } else {
            ASSERT_FALSE(f.error) << f.error->text();
            EXPECT_EQ(f.body, "late");
        }
    }
}

}  // namespace
}  // namespace strell_core::http::test

namespace strell_core::http::test {
namespace {

TEST(PoolAcrossRuntimes, ARuntimeThatEndsTakesItsIdleConnectionsWithIt) {
    HttpStandIn server;
    server.on("GET", "/n", StandInReply::text("n"));
    auto made = Client::create();
    ASSERT_TRUE(made);
    Client client = *made;
    for (int round = 0; round < 2; ++round) {
        runtime::Runtime rt;
        Fetched f = rt.block_on(fetch_on(client, get(server.base_url() + "/n")));
        ASSERT_FALSE(f.error) << f.error->text();
        EXPECT_EQ(client.idle_connections(), 1u);
    }
    // The connections of a runtime that is gone are never handed out again.
    EXPECT_EQ(client.idle_connections(), 0u);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

}  // namespace
}  // namespace strell_core::http::test
