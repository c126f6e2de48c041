// The serving proxy's listener over real loopback sockets: keep-alive and
// pipelining, head limits, the connection caps, binding again as peer
// serving switches, and requests whose clients go away (with the answer
// awaited or in the middle of the body).

#include "core/serve/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "core/settings/facts.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/forward/inference.hpp"
#include "core/serve/request.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
namespace sv = strell_core::serve;
namespace runtime = strell_core::runtime;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::eventually;
using strell_test_support::GatewayClient;
using strell_test_support::HttpReply;
using strell_test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view kLanHost = "127.0.0.2";  // stands for all interfaces: tests stay on loopback

// Listens on host:port, as another program holding the port would.
class PortHolder {
public:
    PortHolder(std::string_view host, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

// Inference that reads the body, then answers when told to (or streams).
class Slow final : public sv::InferenceHandler {
public:
    asio::awaitable<sv::Reply> handle_inference(sv::Request request, sv::RequestContext c) override {
        sv::BodyReadLimits limits;
        limits.deadline = body_limit;
        auto body = co_await sv::read_request_body(request.headers, *request.body, limits);
        if (!body) co_return sv::Reply{sv::body_error_status(body.error()), {}, sv::body_error_text(body.error()), nullptr};
        entered.fetch_add(1);
        // Counts the request dropped unanswered (its client went away).
        struct Answered {
            std::atomic<int>& abandoned;
            bool done = false;
            ~Answered() {
                if (!done) abandoned.fetch_add(1);
            }
        } answered{abandoned};
        answered.done = body->bytes != "wait for release";
        if (body && body->bytes == "headers") {
            std::string seen;
            for (const auto& h : request.headers.items()) seen += h.name + ": " + h.value + "\n";
            co_return sv::Reply{200, {{"content-type", "text/plain"}}, std::move(seen), nullptr};
        }
        if (body && body->bytes == "stream") co_return streamed();
        if (body && body->bytes == "stream large") co_return streamed(kLargePiece);
        if (body && body->bytes == "hold") co_return held();
        co_await release.notified();
        answered.done = true;
        co_return sv::Reply{200, {{"content-type", "text/plain"}}, body->bytes, nullptr};
    }
    asio::awaitable<sv::Reply> handle_transcription(sv::Request, sv::RequestContext) override {
        co_return sv::Reply{};
    }
    // Three pieces: small events, or `size` bytes each.
    sv::Reply streamed(std::size_t size = 0) {
        struct Pieces final : sv::ReplyStream {
            explicit Pieces(std::size_t s) : size(s) {}
            std::size_t size;
            int n = 0;
            asio::awaitable<bool> next(std::string& out) override {
                if (n == 3) co_return false;
                out = size ? large_piece(n++, size) : "data: " + std::to_string(n++) + "\n\n";
                co_return true;
            }
        };
        return sv::Reply{200, {{"content-type", "text/event-stream"}}, {}, std::make_unique<Pieces>(size)};
    }
    static std::string large_piece(int n, std::size_t size) {
        std::string piece(size, '\0');
        for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (i + n) % 23);
        return piece;
    }
    static constexpr std::size_t kLargePiece = 8 * 1024 * 1024;
    // One piece, then nothing until released; counts its drop.
    sv::Reply held() {
        struct Held final : sv::ReplyStream {
            explicit Held(Slow& s) : slow(s) {}
            ~Held() override { slow.dropped.fetch_add(1); }
            Slow& slow;
            bool first = true;
            asio::awaitable<bool> next(std::string& out) override {
                if (!std::exchange(first, false)) co_await slow.release.notified();
                out = "data: held\n\n";
                co_return true;
            }
        };
        return sv::Reply{200, {{"content-type", "text/event-stream"}}, {}, std::make_unique<Held>(*this)};
    }
    runtime::Notify release;
    std::atomic<int> entered{0};
    std::atomic<int> dropped{0};
    std::atomic<int> abandoned{0};  // of the requests whose body is "wait for release"
    std::chrono::steady_clock::duration body_limit = sv::kBodyDeadline;
};

struct Server : ::testing::Test {
    runtime::Runtime rt;
    std::uint16_t port = strell_test_support::free_tcp_port();
    runtime::Watch<bool> peer_serving{false};
    runtime::Watch<bool> lan_bound{false};
    std::shared_ptr<sv::GatewayContext> gateway = std::make_shared<sv::GatewayContext>();
    std::shared_ptr<Slow> slow = std::make_shared<Slow>();
    runtime::CancellationToken stop;
    sv::ServerSettings settings;
    std::future<strell_core::Result<void>> run;
    Capture logs{"strell_core::serve"};

    Server() {
        settings.lan_host = std::string(kLanHost);
        settings.bind_retry = 100ms;
        settings.lan_retry = 200ms;
    }
    ~Server() override {
        stop.cancel();
        if (run.valid()) run.wait_for(10s);
    }

    void start() {
        run = asio::co_spawn(asio::make_strand(rt.executor()),
                             sv::run_gateway_server(rt.executor(), port, peer_serving, lan_bound, gateway, stop, settings),
                             asio::use_future);
    }
    void start_and_wait() {
        start();
        ASSERT_TRUE(logs.wait_for("serving proxy bound")) << logs.text();
    }
    std::size_t binds() const { return logs.count("serving proxy bound"); }
    bool wait_binds(std::size_t n) {
        return eventually([&] { return binds() >= n; });
    }
    static bool answers(std::string_view host, std::uint16_t port) {
        GatewayClient c(port, std::string(host));
        if (!c.connected()) return false;
        auto r = c.request("GET", "/healthz");
        return r && r->status == 200;
    }
};

TEST_F(Server, KeepAlivePipeliningAndConnectionClose) {
    start_and_wait();
    GatewayClient c(port);
    ASSERT_TRUE(c.connected());
    auto first = c.request("GET", "/healthz");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->header_lines(), (std::vector<std::string>{"content-type: application/json", "Vary: Origin",
                                                               "Content-Length: " + std::to_string(first->body.size())}));
    c.send("GET", "/nope");
    EXPECT_TRUE(c.received("HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\n"));
    auto second = c.read_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 404);

    c.send_raw("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto a = c.read_reply();
    auto b = c.read_reply();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(b->body, R"({"object":"list","data":[]})");

    c.send("GET", "/healthz", {{"Connection", "close"}});
    auto closing = c.read_reply();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->header_lines(), (std::vector<std::string>{"content-type: application/json", "Vary: Origin",
                                                                 "Connection: close",
                                                                 "Content-Length: " + std::to_string(closing->body.size())}));
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(logs.count("proxy connection error"), 0u);
}

TEST_F(Server, HeadRepliesEndAtTheirHeaderBlock) {
    start_and_wait();
    GatewayClient c(port);
    const auto got = c.request("GET", "/healthz");
    ASSERT_TRUE(got);
    // Answered as GET, with GET's length and no body; the next reply on the
    // connection starts where the head ended.
    for (std::string_view target : {"/healthz", "/api/hello"}) {
        auto head = c.request("HEAD", target);
        ASSERT_TRUE(head) << target;
        auto as_get = c.request("GET", target);
        ASSERT_TRUE(as_get) << target;
        EXPECT_EQ(head->status, as_get->status) << target;
        EXPECT_TRUE(head->body.empty());
        EXPECT_EQ(*head->header("content-length"), std::to_string(as_get->body.size())) << target;
    }
    EXPECT_EQ(c.request("GET", "/healthz")->body, got->body);
}

TEST_F(Server, AStreamToAnHttp10ClientEndsWithTheConnection) {
    gateway->inference = slow;
    start_and_wait();
    for (std::string_view connection : {"", "Connection: keep-alive\r\n"}) {
        GatewayClient c(port);
        c.send_raw("POST /v1/messages HTTP/1.0\r\nHost: localhost\r\n" + std::string(connection) +
                   "Content-Length: 6\r\n\r\nstream");
        auto streamed = c.read_reply();
        ASSERT_TRUE(streamed) << connection;
        EXPECT_EQ(streamed->header("transfer-encoding"), nullptr);  // HTTP/1.0 has no chunks
        EXPECT_EQ(streamed->header("content-length"), nullptr);
        EXPECT_EQ(streamed->body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
        EXPECT_TRUE(c.closed_by_server());
    }
    // A whole reply keeps an HTTP/1.0 connection that asked for it.
    GatewayClient kept(port);
    kept.send_raw("GET /healthz HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(kept.received("HTTP/1.0 200 OK\r\n"));
    auto whole = kept.read_reply();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header_lines(), (std::vector<std::string>{"content-type: application/json", "Vary: Origin",
                                                               "Connection: keep-alive",
                                                               "Content-Length: " + std::to_string(whole->body.size())}));
    EXPECT_TRUE(kept.request("GET", "/healthz"));
}

TEST_F(Server, RequestHeadsHaveASizeAndATimeLimit) {
    settings.head_time_limit = 300ms;
    start_and_wait();
    GatewayClient big(port);
    big.send_raw("GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    auto refused = big.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_TRUE(big.closed_by_server());

    GatewayClient just_under(port);
    auto fine = just_under.request("GET", "/healthz", {{"X-Pad", std::string(60 * 1024, 'a')}});
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);

    GatewayClient slow_head(port);
    slow_head.send_raw("GET /healthz HTTP/1.1\r\nHost: loc");
    EXPECT_TRUE(slow_head.closed_by_server(5s));
    EXPECT_TRUE(logs.wait_for("proxy connection error"));

    GatewayClient garbage(port);
    garbage.send_raw("NOT HTTP AT ALL\r\n\r\n");
    auto bad = garbage.read_reply();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_TRUE(garbage.closed_by_server());
}

// After a reply, the next request on the connection is read as the first
// was, however its head comes: in pieces, unreadable, too large, or not at
// all before the client ends its stream.
TEST_F(Server, TheNextHeadOnAKeptConnectionIsReadWhateverComes) {
    start_and_wait();
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent 100 ms apart
        std::optional<int> status;        // none: the client ends its stream instead
        bool closes;
    };
    const std::vector<Case> cases = {
        {"a head in two pieces", {"GET /healthz HTTP/1.1\r\nHo", "st: localhost\r\n\r\n"}, 200, false},
        {"a head that isn't HTTP", {"NOT HTTP AT ALL\r\n\r\n"}, 400, true},
        {"a head over the limit",
         {"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
         431,
         true},
        {"the end of the stream", {}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatewayClient client(port);
        auto first = client.request("GET", "/healthz");
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200);
        const std::size_t errors = logs.count("proxy connection error");
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            client.send_raw(c.pieces[i]);
        }
        if (c.status) {
            auto next = client.read_reply();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, *c.status);
        } else {
            client.finish_sending();
        }
        EXPECT_EQ(client.closed_by_server(c.closes ? 5000ms : 300ms), c.closes);
        if (!c.closes) {
            EXPECT_TRUE(client.request("GET", "/healthz"));
        }
        if (!c.status) {
            EXPECT_EQ(logs.count("proxy connection error"), errors) << "a close between requests is no error";
        }
    }
}

// A connection that waits for its next request when the server stops is
// closed, and everything it held goes with it.
TEST_F(Server, AStopClosesAConnectionWaitingForItsNextRequest) {
    start_and_wait();
    GatewayClient kept(port);
    ASSERT_TRUE(kept.request("GET", "/healthz"));
    stop.cancel();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(kept.closed_by_server(5s));
}

// Each request on a kept connection reaches the handler with its own header
// fields whole: a few small ones, enough to outgrow the room the connection
// keeps for them, then a few again after the large head.
TEST_F(Server, EachRequestOnAConnectionGetsItsOwnHeadersWholeWhateverTheirSize) {
    gateway->inference = slow;
    start_and_wait();
    GatewayClient c(port);
    for (const std::size_t count : {3u, 60u, 2u, 60u}) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (std::size_t i = 0; i < count; ++i)
            headers.emplace_back("X-Field-" + std::to_string(count) + "-" + std::to_string(i),
                                 std::string(40 + i, static_cast<char>('a' + i % 26)));
        auto got = c.request("POST", "/v1/chat/completions", headers, "headers");
        ASSERT_TRUE(got) << count;
        ASSERT_EQ(got->status, 200) << count;
        for (const auto& [name, value] : headers)
            EXPECT_NE(got->body.find(name + ": " + value + "\n"), std::string::npos) << name;
    }
}

// The limits of the connection's reads count from the start of each wait:
// requests that each come in time keep their connection however long it
// lives, and a body that stops half-way is answered before the close.
TEST_F(Server, ReadLimitsCountFromEachWait) {
    settings.head_time_limit = 600ms;
    slow->body_limit = 300ms;
    gateway->inference = slow;
    start_and_wait();
    GatewayClient kept(port);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);
        auto r = kept.request("GET", "/healthz");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(kept.closed_by_server(5s));

    GatewayClient stopped(port);
    stopped.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{\"a\"");
    auto late = stopped.read_reply();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 408);
    EXPECT_EQ(late->body, "the request didn't arrive in time");
    EXPECT_TRUE(stopped.closed_by_server());
    EXPECT_EQ(slow->entered, 0);
}

// At the cap, a new connection takes the place of the one that has waited
// longest for its next request; it is refused only while every open
// connection has a request in flight.
TEST_F(Server, AtTheCapAnIdleConnectionMakesRoom) {
    settings.loopback_connections = 3;
    gateway->inference = slow;
    start_and_wait();
    std::vector<GatewayClient> open;
    for (int i = 0; i < 3; ++i) {
        open.emplace_back(port);
        ASSERT_TRUE(open.back().request("GET", "/healthz")) << i;  // accepted and served
    }
    GatewayClient fourth(port);
    auto served = fourth.request("GET", "/healthz");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    // One of them gave its slot (which one the slots' own test shows); the
    // others go on.
    std::vector<bool> closed(open.size());
    EXPECT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < open.size(); ++i) closed[i] = open[i].closed_by_server(2ms);
        return std::count(closed.begin(), closed.end(), true) == 1;
    }));
    EXPECT_TRUE(logs.wait_for("idle connection closed for a new one"));
    for (std::size_t i = 0; i < open.size(); ++i) EXPECT_TRUE(closed[i] || open[i].request("GET", "/healthz")) << i;

    // Every slot with a request in flight: the next connection is refused.
    std::vector<GatewayClient> busy;
    for (int i = 0; i < 3; ++i) {
        busy.emplace_back(port);
        busy.back().send("POST", "/v1/chat/completions", {}, "wait " + std::to_string(i));
        ASSERT_TRUE(eventually([&] { return slow->entered == i + 1; })) << i;
    }
    // It is told why, however soon it sends its request, rather than reset.
    for (const bool sends : {false, true}) {
        GatewayClient refused(port);
        ASSERT_TRUE(refused.connected());
        if (sends) refused.send("POST", "/v1/messages", {}, std::string(100'000, 'x'));
        auto told = refused.read_reply();
        ASSERT_TRUE(told) << sends;
        EXPECT_EQ(told->status, 503);
        EXPECT_EQ(*told->header("retry-after"), "1");
        EXPECT_EQ(told->body, R"({"error":{"message":"Tarnwick Strell has as many connections open as it takes; try )"
                              R"(again in a moment","type":"unavailable"}})");
        EXPECT_TRUE(refused.closed_by_server());
    }
    EXPECT_TRUE(logs.wait_for("connection refused: too many open"));
    const auto refusal = logs.find(Level::Debug, "connection refused: too many open");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->field("peer")->rfind("127.0.0.1:", 0), 0u);
    for (int i = 0; i < 3; ++i) slow->release.notify_one();
    for (int i = 0; i < 3; ++i) {
        auto answer = busy[static_cast<std::size_t>(i)].read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->body, "wait " + std::to_string(i));
    }
}

// Each connection takes its socket and its upstream's; a cap the open-file
// limit can't hold would never be reached, and idle connections would
// never give way before accepting ran out of files.
TEST(ConnectionCaps, StayWithinTheOpenFileLimit) {
    struct Case {
        std::uint64_t files;
        sv::ConnectionCaps caps;
    };
    const Case cases[] = {
        {1'048'576, {512, 64, 512}},
        {sv::kReservedFiles + 2 * (512 + 64 + 512), {512, 64, 512}},  // exactly room for all
        {sv::kReservedFiles + 2 * (512 + 64 + 512) - 2, {511, 63, 511}},
        {1024, {210, 26, 210}},
        {256, {30, 3, 30}},
        {64, {1, 1, 1}},  // below what is kept aside: one each still
    };
    for (const Case& c : cases) {
        const sv::ConnectionCaps got = sv::caps_within_file_limit(c.files);
        EXPECT_EQ(got, c.caps) << c.files << ": " << got.loopback << " " << got.other << " " << got.claude;
    }
    EXPECT_EQ(sv::caps_within_file_limit(1024, {3, 2, 1}), (sv::ConnectionCaps{3, 2, 1}));
}

TEST_F(Server, BindsAgainAsPeerServingSwitchesWithoutDroppingRequests) {
    gateway->inference = slow;
    start_and_wait();
    EXPECT_FALSE(lan_bound.get());
    GatewayClient in_flight(port);
    in_flight.send("POST", "/v1/chat/completions", {}, "keep me");
    for (int i = 0; i < 500 && slow->entered == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slow->entered, 1);

    peer_serving.send(true);
    ASSERT_TRUE(wait_binds(2));
    EXPECT_TRUE(logs.contains(Level::Info, "serving proxy bound", {{"lan", "true"}, {"peer_serving", "true"}}));
    EXPECT_TRUE(lan_bound.get());
    EXPECT_TRUE(answers(kLanHost, port));
    EXPECT_FALSE(GatewayClient(port).connected());  // loopback no longer listens

    peer_serving.send(true);  // the same value: the listener stays
    EXPECT_TRUE(answers(kLanHost, port)) << logs.text();
    EXPECT_EQ(binds(), 2u);

    slow->release.notify_one();
    auto reply = in_flight.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "keep me");

    peer_serving.send(false);
    ASSERT_TRUE(wait_binds(3));
    EXPECT_FALSE(lan_bound.get());
    EXPECT_TRUE(answers("127.0.0.1", port));

    stop.cancel();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(lan_bound.get());
}

TEST_F(Server, BindFailures) {
    {
        PortHolder other("127.0.0.1", port);
        ASSERT_TRUE(other.held());
        start();
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        auto ended = run.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().to_string(), "serving port " + std::to_string(port) + " is already in use by another process");
    }
    // After the first bind: a LAN bind that fails serves loopback and is
    // tried again; a failed bind is retried until the port is free.
    start_and_wait();
    PortHolder lan("127.0.0.2", port);
    ASSERT_TRUE(lan.held());
    peer_serving.send(true);
    ASSERT_TRUE(eventually([&] { return logs.count("LAN bind failed; serving loopback and retrying") >= 2; }));
    EXPECT_FALSE(lan_bound.get());
    // Each LAN retry closes the loopback listener for the moment of the new
    // bind (a wildcard LAN address cannot be bound beside it), so a connect
    // may meet that moment.
    EXPECT_TRUE(eventually([&] { return answers("127.0.0.1", port); }));
    lan.release();
    ASSERT_TRUE(eventually([&] { return lan_bound.get(); }));
    EXPECT_TRUE(answers(kLanHost, port));

    PortHolder loopback("127.0.0.1", port);
    ASSERT_TRUE(loopback.held());
    const std::size_t before = binds();
    peer_serving.send(false);
    ASSERT_TRUE(eventually([&] { return logs.count("serving proxy bind failed; retrying") >= 2; }));
    loopback.release();
    ASSERT_TRUE(wait_binds(before + 1));
    EXPECT_TRUE(answers("127.0.0.1", port));
}

// Framing the gateway can't read as its client meant it is refused at once,
// each on a connection of its own: a chunk announcing more than the body
// limit, a Host missing from HTTP/1.1 or given twice, a transfer coding
// other than chunked.
TEST_F(Server, FramingItCannotReadIsRefusedAtOnce) {
    ScopedEnv limit("TARNWICK_MAX_REQUEST_MIB", "1");
    settings.body_progress_limit = 60s;  // so that only a refusal answers in time
    gateway->inference = slow;
    start_and_wait();
    const std::string post = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"a chunk larger than the limit", post + "Transfer-Encoding: chunked\r\n\r\n200000\r\nab", 413},
        {"two hosts", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
        {"no host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
        {"a coding it doesn't decode", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 501},
        {"a coding after chunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nab\r\n0\r\n\r\n", 501},
        {"HTTP/1.0 without a host", "GET /healthz HTTP/1.0\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        GatewayClient client(port);
        client.send_raw(c.request);
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    EXPECT_EQ(slow->entered, 0);
}

// A client that closes its sending half once its request is out still gets
// the reply, and nothing before it that it didn't ask for (a client that
// reads one status line would take an interim 100 for the answer). One that
// then goes altogether has its request called off, as a client that leaves
// without a half-close does.
TEST_F(Server, AClientThatHalfClosesGetsItsReplyAndNothingElse) {
    settings.half_closed_look = 20ms;
    gateway->inference = slow;
    start_and_wait();
    GatewayClient c(port);
    c.send("POST", "/v1/chat/completions", {}, "wait for release");
    c.finish_sending();
    ASSERT_TRUE(eventually([&] { return slow->entered == 1; }));
    std::this_thread::sleep_for(200ms);  // looked at several times meanwhile
    EXPECT_EQ(c.unread(), "");
    EXPECT_EQ(slow->abandoned, 0);
    slow->release.notify_one();
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "wait for release");
    EXPECT_TRUE(c.closed_by_server());

    GatewayClient gone(port);
    gone.send("POST", "/v1/chat/completions", {}, "wait for release");
    gone.finish_sending();
    ASSERT_TRUE(eventually([&] { return slow->entered == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slow->abandoned, 0);
    gone.close();
    EXPECT_TRUE(eventually([&] { return slow->abandoned == 1; }));
}

// A connection keeps what it read of the gateway's values from one request
// to the next: a value changed between two requests on it counts for the
// second, each way.
TEST_F(Server, AKeptAliveConnectionFollowsAValueChangedBetweenItsRequests) {
    start_and_wait();
    GatewayClient c(port);
    ASSERT_TRUE(c.connected());
    const std::vector<std::pair<std::string, std::string>> from_app = {{"Origin", "https://app.example"}};
    auto status = [&] {
        auto r = c.request("GET", "/healthz", from_app);
        return r ? r->status : 0;
    };
    EXPECT_EQ(status(), 403);
    gateway->allowed_origins.send({"https://app.example"});
    EXPECT_EQ(status(), 200);
    gateway->allowed_origins.send({});
    EXPECT_EQ(status(), 403);
}

// A whole reply, and each piece of a streamed one, goes out in a send that
// doesn't wait; one larger than the socket takes at once has the rest follow
// as room comes, every byte in its place.
TEST_F(Server, AReplyLargerThanTheSocketTakesAtOnceArrivesWhole) {
    gateway->inference = slow;
    start_and_wait();
    GatewayClient c(port);
    std::string body(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    c.send("POST", "/v1/chat/completions", {}, body);
    ASSERT_TRUE(eventually([&] { return slow->entered == 1; }));
    slow->release.notify_one();
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.size(), body.size());
    EXPECT_TRUE(answer->body == body);

    // So does each piece of a stream, and the stream's end after them.
    c.send("POST", "/v1/chat/completions", {}, "stream large");
    auto streamed = c.read_reply();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed->header("transfer-encoding"), "chunked");
    std::string pieces;
    for (int n = 0; n < 3; ++n) pieces += Slow::large_piece(n, Slow::kLargePiece);
    EXPECT_EQ(streamed->body.size(), pieces.size());
    EXPECT_TRUE(streamed->body == pieces);
    EXPECT_TRUE(c.request("GET", "/healthz"));  // the connection goes on
}

// Bodies that stall hold no more of the memory budget than they have sent,
// so other requests are still read; each stalled one ends with 408 once it
// has brought nothing new for the progress limit, long before its deadline.
TEST_F(Server, StalledBodiesLockNobodyOutAndEndSoon) {
    settings.body_progress_limit = 2s;
    gateway->inference = slow;
    start_and_wait();
    const auto budget = sv::body_budget();
    const std::uint64_t free_before = budget->available();
    // One more than the bodies of the size limit the budget holds.
    const std::size_t n = free_before / (strell_core::facts::max_request_bytes() / 1024) + 1;
    std::vector<GatewayClient> stalled;
    for (std::size_t i = 0; i < n; ++i) {
        stalled.emplace_back(port);
        stalled.back().send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":");
    }
    // Each one reads its body by now, holding at least its first read's room.
    ASSERT_TRUE(eventually([&] { return budget->available() + (n - 1) * 64 <= free_before; }));
    GatewayClient other(port);
    other.send("POST", "/v1/messages", {}, "stream");
    auto served = other.read_reply();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << served->body;
    for (std::size_t i = 0; i < n; ++i) {
        auto ended = stalled[i].read_reply();
        ASSERT_TRUE(ended) << i;
        EXPECT_EQ(ended->status, 408) << i << ": " << ended->body;
        EXPECT_EQ(ended->body, "the request didn't arrive in time");
    }
    EXPECT_TRUE(eventually([&] { return budget->available() == free_before; }));
}

// Once its grace is over, a body that comes slower than the least rate is
// ended as one that didn't arrive in time, long before its deadline or its
// progress limit; one that keeps up is read whole.
TEST_F(Server, ABodyThatTricklesInEndsOnceItFallsBehind) {
    settings.body_grace = 300ms;
    settings.body_min_rate = 2000;
    settings.body_progress_limit = 60s;
    gateway->inference = slow;
    start_and_wait();
    auto head = [](int length) {
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    GatewayClient trickle(port), keeps_up(port);
    const auto began = std::chrono::steady_clock::now();
    trickle.send_raw(head(1000) + "{");
    keeps_up.send_raw(head(6000));
    std::thread sender([&] {
        // 2 KB at once, then 4 KB a second, against the other's one byte.
        for (int i = 0; i < 11; ++i) {
            keeps_up.send_raw(std::string(i == 0 ? 2000 : 400, 'x'));
            std::this_thread::sleep_for(100ms);
        }
    });
    auto ended = trickle.read_reply();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 408);
    EXPECT_EQ(ended->body, "the request didn't arrive in time");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(trickle.closed_by_server());
    sender.join();
    ASSERT_TRUE(eventually([&] { return slow->entered == 1; }));
    slow->release.notify_one();
    auto answer = keeps_up.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.size(), 6000u);
}

// At the cap, with no connection waiting for a request, the one whose body
// has come slowest gives way to the newcomer; the others go on.
TEST_F(Server, AtTheCapTheSlowestBodyGivesWay) {
    settings.loopback_connections = 3;
    settings.body_min_rate = 0;
    settings.body_progress_limit = 60s;
    gateway->inference = slow;
    start_and_wait();
    const auto budget = sv::body_budget();
    const std::uint64_t free_before = budget->available();
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3000\r\n\r\n";
    std::vector<GatewayClient> bodies;
    for (std::size_t sent : {2000u, 10u, 1000u}) {
        bodies.emplace_back(port);
        bodies.back().send_raw(head + std::string(sent, 'x'));
    }
    // Each is waiting for the rest of its body, holding its share.
    ASSERT_TRUE(eventually([&] { return budget->available() + 3 * 3 <= free_before; }));
    std::this_thread::sleep_for(50ms);
    GatewayClient newcomer(port);
    auto served = newcomer.request("GET", "/healthz");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    auto ended = bodies[1].read_reply();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 408);
    EXPECT_TRUE(bodies[1].closed_by_server());
    EXPECT_TRUE(logs.wait_for("slow request body ended for a new connection"));
    for (std::size_t i : {0u, 2u}) {
        bodies[i].send_raw(std::string(i == 0 ? 1000 : 2000, 'x'));
        ASSERT_TRUE(eventually([&] { return slow->entered == (i == 0 ? 1 : 2); })) << i;
        slow->release.notify_one();
        auto answer = bodies[i].read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200) << i;
        EXPECT_EQ(answer->body.size(), 3000u) << i;
    }
}

TEST_F(Server, AnAbandonedRequestClosesItsRecordAsCancelled) {
    gateway->analytics->set_consent(true, 1);
    gateway->inference = std::make_shared<sv::ForwardingInference>();
    gateway->local_serving.send(true);  // so the request gets as far as reading its body
    start_and_wait();
    auto finished_outcome = [&]() -> std::optional<std::string> {
        for (int i = 0; i < 500; ++i) {
            for (const auto& q : gateway->analytics->drain())
                if (q.event.name == "inference_request_finished")
                    return std::string(q.event.properties.at("outcome").as_string());
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    };
    {
        // Gone while its body was on the way.
        GatewayClient c(port);
        c.send_raw("POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"model\":");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(finished_outcome(), "cancelled");

    gateway->inference = slow;
    {
        // Gone while the answer was awaited.
        GatewayClient c(port);
        c.send("POST", "/v1/responses", {}, "{}");
        for (int i = 0; i < 500 && slow->entered == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(slow->entered, 1);
    }
    EXPECT_EQ(finished_outcome(), "cancelled");
    {
        // The same on a connection that has carried a request before.
        GatewayClient c(port);
        auto first = c.request("GET", "/healthz");
        ASSERT_TRUE(first && first->status == 200);
        c.send("POST", "/v1/responses", {}, "{}");
        for (int i = 0; i < 500 && slow->entered == 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(slow->entered, 2);
    }
    EXPECT_EQ(finished_outcome(), "cancelled");
}

// A body whose client closed its sending half before all of it came is
// answered 400 with the reason, in the client's API shape (it may still read),
// and the connection is freed.
TEST_F(Server, ABodyCutShortIsAnsweredAndFreesTheConnection) {
    // Room for the one under test and the last check's: a connection left
    // open would soon refuse the next.
    settings.loopback_connections = 2;
    gateway->inference = slow;
    start_and_wait();
    const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string messages = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string cut_short = "the request ended before all of its body came";
    struct Case {
        std::string request;
        std::string body;
    };
    const Case cases[] = {
        {chat + "Content-Length: 20\r\n\r\n{\"a\":",
         R"({"error":{"message":")" + cut_short + R"(","type":"invalid_request_error"}})"},
        {messages + "Content-Length: 20\r\n\r\n{\"a\":",
         R"({"type":"error","error":{"type":"invalid_request_error","message":")" + cut_short + R"("}})"},
        // A chunk larger than what came of it.
        {chat + "Transfer-Encoding: chunked\r\n\r\n50\r\n{\"a\":",
         R"({"error":{"message":")" + cut_short + R"(","type":"invalid_request_error"}})"},
        // The last chunk without the blank line after it.
        {chat + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n",
         R"({"error":{"message":")" + cut_short + R"(","type":"invalid_request_error"}})"},
        // Unread bytes stay in the connection's buffer as the body read ends.
        {chat + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\v\n\r\n",
         R"({"error":{"message":")" + cut_short + R"(","type":"invalid_request_error"}})"},
    };
    for (const Case& c : cases) {
        GatewayClient client(port);
        client.send_raw(c.request);
        client.finish_sending();
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(reply->status, 400) << c.request;
        EXPECT_EQ(reply->body, c.body) << c.request;
        EXPECT_TRUE(client.closed_by_server()) << c.request;
        EXPECT_TRUE(eventually([&] { return answers("127.0.0.1", port); })) << c.request;
    }
    EXPECT_EQ(slow->entered, 0);
}

TEST_F(Server, AStreamWhoseClientLeftIsDroppedAtOnce) {
    gateway->inference = slow;
    start_and_wait();
    // A client that leaves with the stream's piece unread resets the
    // connection; one that read it ends its stream as a half-close would.
    for (const bool read_first : {false, true}) {
        const int n = read_first ? 2 : 1;
        {
            GatewayClient c(port);
            c.send("POST", "/v1/chat/completions", {}, "hold");
            ASSERT_TRUE(eventually([&] { return slow->entered == n; }));
            if (read_first) ASSERT_TRUE(c.received("data: held\n\n\r\n"));
            else std::this_thread::sleep_for(50ms);
        }
        // Nothing more comes from the stream, yet it goes with its client.
        EXPECT_TRUE(eventually([&] { return slow->dropped == n; })) << read_first;
        EXPECT_TRUE(answers("127.0.0.1", port));
    }
}

// A client that closes its sending half once a stream has begun still reads
// the rest of it: the end of its stream is asked about with a comment, which
// readers of events skip.
TEST_F(Server, AStreamGoesOnToAClientThatHalfClosesDuringIt) {
    gateway->inference = slow;
    start_and_wait();
    GatewayClient c(port);
    c.send("POST", "/v1/chat/completions", {}, "hold");
    ASSERT_TRUE(c.received("data: held\n\n\r\n"));
    c.finish_sending();
    ASSERT_TRUE(c.received(":\n\n\r\n"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slow->dropped, 0);
    slow->release.notify_one();
    EXPECT_TRUE(c.received(":\n\n\r\nc\r\ndata: held\n\n\r\n")) << c.unread();
    EXPECT_EQ(slow->dropped, 0);
}

TEST_F(Server, StreamedRepliesAndExpectContinue) {
    gateway->inference = slow;
    start_and_wait();
    GatewayClient c(port);
    c.send("POST", "/v1/messages", {}, "stream");
    auto streamed = c.read_reply();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed->header("transfer-encoding"), "chunked");
    EXPECT_EQ(streamed->body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(c.request("GET", "/healthz"));  // the connection goes on

    // A body nobody reads can't be skipped: the reply closes the connection.
    GatewayClient unread(port);
    unread.send("POST", "/v1/nothing-here", {}, "abc");
    auto not_served = unread.read_reply();
    ASSERT_TRUE(not_served);
    EXPECT_EQ(not_served->status, 404);
    EXPECT_TRUE(unread.closed_by_server());

    GatewayClient s(port);
    s.send_raw("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    auto go_on = s.read_reply();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    s.send_raw("hi");
    slow->release.notify_one();
    auto answer = s.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "hi");
}

}  // namespace
