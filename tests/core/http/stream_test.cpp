// Bodies in both directions as streams, the limits on silent servers, and the
// typed errors of what can break.

#include <boost/asio/ip/tcp.hpp>

#include "core/http/client_request.hpp"
#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

class StreamTest : public HttpClientTest {
protected:
    HttpStandIn server;
    std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

    static ClientSettings quick_limits() {
        ClientSettings s;
        s.read_timeout = 200ms;
        return s;
    }
};

// Reads pieces until the end or an error; records what came and how it ended.
struct Pieces {
    std::vector<std::string> got;
    std::optional<ClientError> error;
};

asio::awaitable<Pieces> read_pieces(Reply& reply) {
    Pieces out;
    while (true) {
        auto piece = co_await reply.next_piece();
        if (!piece) {
            out.error = piece.error();
            break;
        }
        if (piece->empty()) break;
        out.got.emplace_back(*piece);
    }
    co_return out;
}

// Takes the first piece while the server is held at `gate`, then lets it go
// on and reads the rest. A first piece taken with the gate open shows as
// "gate was open".
asio::awaitable<Pieces> first_then_rest(Client client, std::string url, Gate gate) {
    Pieces out;
    auto reply = co_await client.send(get(std::move(url)));
    if (!reply) {
        out.error = reply.error();
        co_return out;
    }
    auto first = co_await reply->next_piece();
    if (!first) {
        out.error = first.error();
        co_return out;
    }
    out.got.emplace_back(gate.is_open() ? "gate was open" : std::string(*first));
    gate.open();
    Pieces rest = co_await read_pieces(*reply);
    for (auto& p : rest.got) out.got.push_back(std::move(p));
    out.error = rest.error;
    co_return out;
}

TEST_F(StreamTest, TheFirstPieceArrivesBeforeTheServerSendsTheRest) {
    struct Case {
        const char* name;
        StandInReply (*script)(Gate);
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {"by length", [](Gate g) { return StandInReply::status(200).length(10).send("hello").wait(g).send("world"); },
         {"world"}},
        {"chunked", [](Gate g) { return StandInReply::status(200).chunked().send("hello").wait(g).send("world"); },
         {"world"}},
        {"event stream",
         [](Gate g) { return StandInReply::sse().send("hello").wait(g).event("{\"a\":1}").event("[DONE]"); },
         {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"}},
        {"to the end of the connection",
         [](Gate g) { return StandInReply::status(200).send("hello").wait(g).send("world").close(); }, {"world"}},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        HttpStandIn s;
        s.on("GET", "/s", c.script(gate));
        Pieces p = run(first_then_rest(client, s.base_url() + "/s", gate));
        ASSERT_FALSE(p.error) << p.error->text();
        ASSERT_FALSE(p.got.empty());
        EXPECT_EQ(p.got.front(), "hello");
        std::string rest, expected;
        for (std::size_t i = 1; i < p.got.size(); ++i) rest += p.got[i];
        for (const auto& e : c.rest) expected += e;
        EXPECT_EQ(rest, expected);
    }
}

TEST_F(StreamTest, ASilentServerFailsWithTheTimeoutAfterTheBetweenReadsLimit) {
    server.on("GET", "/no-head", StandInReply::nothing().silence());
    server.on("GET", "/no-rest", StandInReply::status(200).length(10).send("12345").silence());
    Client client = make_client(quick_limits());

    Fetched head = fetch(client, get(url("/no-head")));
    ASSERT_TRUE(head.error);
    EXPECT_EQ(head.error->kind, ClientErrorKind::Timeout);
    EXPECT_NE(head.error->text().find("200 ms"), std::string::npos) << head.error->text();

    auto partial = [&]() -> asio::awaitable<Pieces> {
        Pieces out;
        auto reply = co_await client.send(get(url("/no-rest")));
        if (!reply) {
            out.error = reply.error();
            co_return out;
        }
        co_return co_await read_pieces(*reply);
    };
    Pieces p = run(partial());
    EXPECT_EQ(p.got, std::vector<std::string>{"12345"});
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->kind, ClientErrorKind::Timeout);
}

TEST_F(StreamTest, ASteadyTrickleOutlivesTheBetweenReadsLimitButNotADeadline) {
    // Five pieces 150 ms apart: every wait is well inside the 500 ms limit,
    // the whole well beyond a 400 ms deadline.
    StandInReply trickle = StandInReply::status(200).chunked();
    for (int i = 0; i < 5; ++i) trickle.delay(150ms).send("x");
    server.on("GET", "/trickle", trickle);
    ClientSettings settings;
    settings.read_timeout = 500ms;
    Client client = make_client(settings);

    Fetched f = fetch(client, get(url("/trickle")));
    ASSERT_FALSE(f.error) << f.error->text();
    EXPECT_EQ(f.body, "xxxxx");

    Request bounded = get(url("/trickle"));
    bounded.deadline = 400ms;
    Fetched cut = fetch(client, bounded);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->kind, ClientErrorKind::Timeout);
    EXPECT_NE(cut.error->text().find("request's limit of 400 ms"), std::string::npos) << cut.error->text();
}

TEST_F(StreamTest, ABrokenBodyIsAnErrorNotAShortSuccess) {
    // The server breaks off only once the client holds the first piece, so an
    // abort cannot overtake the head on its way.
    struct Case {
        const char* name;
        StandInReply (*script)(Gate);
    };
    const Case cases[] = {
        {"reset within a length", [](Gate g) { return StandInReply::status(200).length(10).send("12345").wait(g).reset(); }},
        {"closed within a length", [](Gate g) { return StandInReply::status(200).length(10).send("12345").wait(g).close(); }},
        {"reset within chunks", [](Gate g) { return StandInReply::status(200).chunked().send("12345").wait(g).reset(); }},
        {"closed within chunks", [](Gate g) { return StandInReply::status(200).chunked().send("12345").wait(g).close(); }},
        {"reset of a body to the end", [](Gate g) { return StandInReply::status(200).send("12345").wait(g).reset(); }},
    };
    Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        HttpStandIn s;
        s.on("GET", "/b", c.script(gate));
        Pieces p = run(first_then_rest(client, s.base_url() + "/b", gate));
        EXPECT_EQ(p.got, std::vector<std::string>{"12345"});
        ASSERT_TRUE(p.error);
        EXPECT_EQ(p.error->kind, ClientErrorKind::ResetAfterStatus) << p.error->text();
    }
}

TEST_F(StreamTest, TheBodyCapRefusesLongerBodies) {
    server.on("GET", "/announced", StandInReply::text(std::string(100, 'a')));
    server.on("GET", "/chunked", StandInReply::status(200).chunked().send(std::string(60, 'a')).send(std::string(60, 'a')));
    server.on("GET", "/fits", StandInReply::text(std::string(10, 'a')));
    Client client = make_client();
    auto capped = [&](std::string path, std::size_t cap) -> asio::awaitable<Expected<std::string, ClientError>> {
        auto reply = co_await client.send(get(url(path)));
        if (!reply) co_return unexpected(reply.error());
        co_return co_await reply->read_body(cap);
    };
    for (const char* path : {"/announced", "/chunked"}) {
        auto body = run(capped(path, 100 - 1));
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error().kind, ClientErrorKind::BodyTooLarge);
    }
    auto fits = run(capped("/fits", 10));
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, std::string(10, 'a'));
    EXPECT_EQ(server.connections_accepted(), 3u);
}

// A request body handed over in pieces.
BodyPieces pieces_of(std::vector<std::string> parts, bool fail_at_end = false) {
    auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(parts), 0);
    return [state, fail_at_end]() -> asio::awaitable<Expected<std::optional<std::string>, std::string>> {
        if (state->second < state->first.size()) co_return std::optional<std::string>(state->first[state->second++]);
        if (fail_at_end) co_return unexpected(std::string("the upload source broke"));
        co_return std::optional<std::string>();
    };
}

TEST_F(StreamTest, RequestBodiesGoOutFromMemoryOrFromAStream) {
    server.on("POST", "/up", [](const strell_test_support::StandInRequest& r) { return StandInReply::text(r.body); });
    Client client = make_client();

    Fetched memory = fetch(client, post(url("/up"), "whole body"));
    ASSERT_FALSE(memory.error);
    EXPECT_EQ(memory.body, "whole body");

    // More than the socket takes at once: the rest follows as room comes.
    std::string large(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
    Fetched big = fetch(client, post(url("/up"), large));
    ASSERT_FALSE(big.error) << big.error->text();
    EXPECT_TRUE(big.body == large);

    Request counted = post(url("/up"), "");
    counted.body = StreamBody{pieces_of({"abc", "", "def"}), 6};
    Fetched c = fetch(client, counted);
    ASSERT_FALSE(c.error) << c.error->text();
    EXPECT_EQ(c.body, "abcdef");

    Request chunked = post(url("/up"), "");
    chunked.body = StreamBody{pieces_of({"one ", "two ", "three"}), std::nullopt};
    Fetched ch = fetch(client, chunked);
    ASSERT_FALSE(ch.error) << ch.error->text();
    EXPECT_EQ(ch.body, "one two three");

    auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(*log[0].header("content-length"), "10");
    EXPECT_EQ(*log[1].header("content-length"), std::to_string(large.size()));
    EXPECT_EQ(*log[2].header("content-length"), "6");
    EXPECT_EQ(*log[3].header("transfer-encoding"), "chunked");
    EXPECT_EQ(log[3].header("content-length"), nullptr);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(StreamTest, ARequestBodyStreamThatFailsOrMiscountsFailsTheRequest) {
    server.on("POST", "/up", StandInReply::text("ok"));
    Client client = make_client();
    struct Case {
        const char* name;
        StreamBody body;
    };
    const Case cases[] = {
        {"source fails", StreamBody{pieces_of({"abc"}, true), std::nullopt}},
        {"longer than announced", StreamBody{pieces_of({"abcdef"}), 3}},
        {"shorter than announced", StreamBody{pieces_of({"ab"}), 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = post(url("/up"), "");
        r.body = c.body;
        Fetched f = fetch(client, r);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->kind, ClientErrorKind::RequestBody);
    }
    EXPECT_EQ(client.idle_connections(), 0u);
}

TEST_F(StreamTest, FailuresBeforeTheReplyHaveTheirKinds) {
    // A port nothing listens on: bind one, then let it go.
    std::uint16_t closed_port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    server.on("GET", "/n", StandInReply::text("n"));
    Client client = make_client();
    struct Case {
        const char* name;
        Request request;
        ClientErrorKind kind;
    };
    Request injected = get(url("/n"));
    injected.headers = {{"x-note", "a\r\nx-evil: 1"}};
    Request framing = get(url("/n"));
    framing.headers = {{"Content-Length", "5"}};
    const Case cases[] = {
        {"nothing listens", get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), ClientErrorKind::ConnectRefused},
        {"name unknown", get("http://no-such-host.invalid/"), ClientErrorKind::Dns},
        {"not a URL", get("::nope"), ClientErrorKind::InvalidRequest},
        {"other scheme", get("ftp://127.0.0.1/"), ClientErrorKind::InvalidRequest},
        {"line break in a header", injected, ClientErrorKind::InvalidRequest},
        {"framing header", framing, ClientErrorKind::InvalidRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fetched f = fetch(client, c.request);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->kind, c.kind) << f.error->text();
    }
    EXPECT_TRUE(server.requests().empty());
}

// A line break or NUL anywhere in a header's value refuses the request before
// it is sent: in a value long enough to be read a word at a time, at each place.
TEST(HeaderProblem, ALineBreakOrNulAnywhereInAValue) {
    const std::string plain = "Bearer 0123456789abcdefXYZ";
    EXPECT_FALSE(detail::header_problem({{"authorization", plain}}));
    for (const char byte : {'\r', '\n', '\0'})
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string value = plain;
            value.insert(at, 1, byte);
            EXPECT_TRUE(detail::header_problem({{"x-note", value}})) << int(byte) << " at " << at;
        }
}

TEST_F(StreamTest, ErrorTextsNeverShowCredentialsOrQueries) {
    Client client = make_client();
    Fetched f = fetch(client, get("http://user:secret@no-such-host.invalid:81/path?key=secret#frag"));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->url, "http://no-such-host.invalid:81/path");
    EXPECT_EQ(f.error->text().find("secret"), std::string::npos) << f.error->text();
}

TEST_F(StreamTest, RepliesWithoutABodyFreeTheirConnectionAtOnce) {
    server.on("HEAD", "/h", StandInReply::status(200).length(1234));
    server.on("GET", "/none", StandInReply::status(204));
    server.on("GET", "/interim", StandInReply::nothing().raw("HTTP/1.1 100 Continue\r\n\r\n").raw(
                                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    Client client = make_client();
    Request head = get(url("/h"));
    head.method = Method::Head;
    Fetched h = fetch(client, head);
    ASSERT_FALSE(h.error) << h.error->text();
    EXPECT_EQ(*h.header("content-length"), "1234");
    EXPECT_EQ(h.body, "");
    Fetched none = fetch(client, get(url("/none")));
    ASSERT_FALSE(none.error);
    EXPECT_EQ(none.status, 204u);
    Fetched interim = fetch(client, get(url("/interim")));
    ASSERT_FALSE(interim.error);
    EXPECT_EQ(interim.status, 200u);
    EXPECT_EQ(interim.body, "ok");
    EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
}  // namespace strell_core::http::test
