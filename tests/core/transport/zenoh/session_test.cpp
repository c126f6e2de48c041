// The client session against the test router on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "core/transport/keys.hpp"
#include "core/transport/zenoh/session.hpp"
#include "tests/core/transport/zenoh/session_fixture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/port_holder.hpp"
#include "tests/support/zenoh_router.hpp"

namespace strell_core::transport::zenoh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using strell_test_support::ZenohRouter;
using strell_test_support::ZenohRouterOptions;
using session_testing::SessionTest;
using strell_test_support::eventually;

// Binds port 0 to learn a number that is free, then gives it up, so that connecting to it is
// refused as long as nobody else has taken it.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // released when the acceptor goes
}

// The process id keeps parallel test runs apart, and the clock reading keeps calls within one
// process apart.
std::string temp_dir(const std::string& name) {
    auto d = std::filesystem::temp_directory_path() /
             ("strell-zenoh-" + name + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(d);
    return d.string();
}

TEST_F(SessionTest, PutOverTcpArrivesWithKeyAndPayload) {
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->routers(), std::vector<std::string>{router.zid()});
    EXPECT_TRUE(s->has_router());
    ASSERT_TRUE(put(s, status_key("d1", std::nullopt), R"({"state":"online"})"));
    // The router records puts on its own side of the link, so the test waits for the count before
    // it looks at them.
    ASSERT_TRUE(router.wait_for_puts(1));
    EXPECT_EQ(router.puts()[0].key, "vexel/devices/d1/status");
    EXPECT_EQ(router.puts()[0].payload, R"({"state":"online"})");
    EXPECT_EQ(router.sequence_errors(), 0u);
}

TEST_F(SessionTest, UserPasswordAuthentication) {
    ZenohRouterOptions o;
    o.usrpwd = std::make_pair(std::string("dev-1"), std::string("s3cret"));
    ZenohRouter router(o);

    auto good = open({router.endpoint("tcp")}, fast(), UsrPwd{"dev-1", "s3cret"});
    ASSERT_TRUE(good) << good.error();
    ASSERT_TRUE(put(*good, "vexel/devices/d1/status", "a"));
    EXPECT_TRUE(router.wait_for_puts(1));

    struct Case {
        std::optional<UsrPwd> cred;
    };
    // A wrong password, an unknown user and no credentials at all must end in the same answer, so
    // the error does not tell which part was wrong.
    const Case refused[] = {{UsrPwd{"dev-1", "wrong"}}, {UsrPwd{"someone", "s3cret"}}, {std::nullopt}};
    std::size_t n = 0;
    for (const auto& c : refused) {
        auto r = open({router.endpoint("tcp")}, fast(), c.cred);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("the router refused the session (invalid)"), std::string::npos) << r.error();
        // The count goes up by exactly one per open, 1, 2, 3: a refused open is not tried again
        // behind the caller's back.
        EXPECT_EQ(router.sessions_refused(), ++n);
    }
    EXPECT_EQ(router.sessions_opened(), 1u);
}

TEST_F(SessionTest, TlsWithATestAuthority) {
    auto certs = strell_test_support::make_test_certificates(temp_dir("tls"));
    ASSERT_TRUE(certs) << "openssl could not make the test certificates";
    ZenohRouterOptions o;
    // With tcp off, the put can only have arrived over TLS.
    o.tcp = false;
    o.tls = true;
    o.tls_cert_file = certs->cert_file;
    o.tls_key_file = certs->key_file;
    ZenohRouter router(o);

    auto settings = fast();
    settings.tls_root_ca_file = certs->ca_file;
    auto s = open_ok({router.endpoint("tls", "localhost")}, settings);
    ASSERT_TRUE(s);
    ASSERT_TRUE(put(s, "vexel/devices/d1/status", "over tls"));
    ASSERT_TRUE(router.wait_for_puts(1));
    EXPECT_EQ(router.puts()[0].payload, "over tls");

    // Without the test authority the router's certificate is not trusted.
    auto patient = fast();
    // Raised from the 2 s of fast(), so that a slow machine reports the failed handshake and not a
    // timeout.
    patient.open_timeout = 10s;
    auto untrusted = open({router.endpoint("tls", "localhost")}, patient);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("TLS handshake failed"), std::string::npos) << untrusted.error();
}

TEST_F(SessionTest, WebSocketCarriesPutsAndSamples) {
    ZenohRouterOptions o;
    o.tcp = false;
    o.ws = true;
    ZenohRouter router(o);
    auto s = open_ok({router.endpoint("ws")});
    ASSERT_TRUE(s);
    auto sub = subscribe(s, "vexel/devices/d1/commands/inbox");
    // A sample sent before the router knows the subscription could miss it, so the declaration has
    // to arrive first.
    ASSERT_TRUE(router.wait_for_subscriptions(1));
    ASSERT_TRUE(put(s, "vexel/devices/d1/status", "over ws"));
    ASSERT_TRUE(router.wait_for_puts(1));
    EXPECT_EQ(router.puts()[0].payload, "over ws");
    router.send_put("vexel/devices/d1/commands/inbox", R"({"type":"PING"})");
    auto got = receive(sub);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->payload, R"({"type":"PING"})");
}

TEST_F(SessionTest, EndpointsThatCannotOpen) {
    struct Case {
        std::string endpoint;
        std::string error;
    };
    // The cases fail at different stages: the first two name a protocol the client has no link
    // for, the third has no protocol part at all, and the last is well formed but refused by the
    // system. The common prefix is checked separately from each reason.
    const Case cases[] = {
        {"udp/127.0.0.1:7447", "unsupported link: udp/127.0.0.1:7447"},
        {"quic/127.0.0.1:7447", "unsupported link: quic/127.0.0.1:7447"},
        {"127.0.0.1:7447", "invalid endpoint: 127.0.0.1:7447"},
        {"tcp/127.0.0.1:" + std::to_string(closed_port()), "Connection refused"},
    };
    for (const auto& c : cases) {
        auto r = open({c.endpoint});
        ASSERT_FALSE(r) << c.endpoint;
        EXPECT_NE(r.error().find("unable to connect to any of the routers: "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST_F(SessionTest, TheFirstEndpointThatOpensIsUsed) {
    ZenohRouter router;
    // Endpoints are tried in the order given. The list puts an unsupported link and a refused
    // connection ahead of the router, so neither kind of failure may end the search.
    auto s = open_ok({"udp/127.0.0.1:1", "tcp/127.0.0.1:" + std::to_string(closed_port()), router.endpoint("tcp")});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->routers(), std::vector<std::string>{router.zid()});
}

TEST_F(SessionTest, PayloadsLargerThanABatchAreFragmented) {
    for (std::uint16_t batch : {std::uint16_t{65535}, std::uint16_t{512}}) {
        ZenohRouterOptions o;
        o.batch_size = batch;
        ZenohRouter router(o);
        auto s = open_ok({router.endpoint("tcp")});
        ASSERT_TRUE(s);
        // Each size needs many pieces or at least several: 5000 bytes in batches of 512 take at
        // least 10, and 200000 in batches of 65535 at least 4.
        std::string big(batch == 512 ? 5000 : 200'000, 'x');
        // A running alphabet instead of one repeated letter, so that lost or swapped fragments can
        // show up in the comparison.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(put(s, "vexel/devices/d1/logs", big));
        // A small put behind the large one shows that the sequence numbers carry on correctly
        // after the last fragment.
        ASSERT_TRUE(put(s, "vexel/devices/d1/status", "after"));
        ASSERT_TRUE(router.wait_for_puts(2)) << "batch " << batch;
        auto puts = router.puts();
        EXPECT_EQ(puts[0].key, "vexel/devices/d1/logs");
        EXPECT_EQ(puts[0].payload, big);
        EXPECT_EQ(puts[1].payload, "after");
        EXPECT_EQ(router.sequence_errors(), 0u);
        EXPECT_EQ(router.decode_errors(), 0u);
    }
}

TEST_F(SessionTest, SubscriberReceivesFullDeclaredAndFragmentedKeys) {
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    const std::string inbox = inbox_key("d1", std::nullopt);
    auto sub = subscribe(s, inbox);
    ASSERT_TRUE(router.wait_for_subscriptions(1));
    EXPECT_EQ(router.subscriptions()[0], inbox);

    std::string long_doc = R"({"type":"UPDATE_AGENT_CONFIG","pad":")" + std::string(3000, 'p') + "\"}";
    // Sent first on purpose: if it were delivered, the first receive below would return it in
    // place of n 1.
    router.send_put("vexel/devices/d2/commands/inbox", "not ours");
    router.send_put(inbox, R"({"n":1})", ZenohRouter::KeyForm::Full);
    router.send_put(inbox, R"({"n":2})", ZenohRouter::KeyForm::Declared);
    router.send_put(inbox, long_doc, ZenohRouter::KeyForm::Fragmented);
    router.send_put(inbox, R"({"n":4})", ZenohRouter::KeyForm::Full);
    // Keys full of "**": trying every way three hundred of them could share
    // out the inbox's chunks would keep the session's reader busy for good.
    std::string wild;
    for (int i = 0; i < 300; ++i) wild += "**/";
    router.send_put(wild + "outbox", "not ours");
    // This key does match the inbox, because the ** chunks can stand for everything before the
    // last chunk. The one above ends in outbox and cannot match. As the last sample expected, it
    // also shows that the reader got past both.
    router.send_put(wild + "inbox", R"({"n":5})");

    const std::pair<std::string, std::string> want[] = {
        {inbox, R"({"n":1})"}, {inbox, R"({"n":2})"}, {inbox, long_doc}, {inbox, R"({"n":4})"},
        {wild + "inbox", R"({"n":5})"}};
    // Samples must come out in the order they were sent, whichever form their key took.
    for (const auto& [key, payload] : want) {
        auto got = receive(sub);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->key, key);
        EXPECT_EQ(got->payload, payload);
    }
}

TEST_F(SessionTest, KeepAlivesGoOutAtAQuarterOfTheLease) {
    ZenohRouter router;
    auto settings = fast();
    settings.lease = 1000ms;
    auto s = open_ok({router.endpoint("tcp")}, settings);
    ASSERT_TRUE(s);
    // A lease of 1000 ms means one keep-alive every 250 ms. Seven of them span six gaps, about 1.5
    // s, well inside the 5 s limit.
    ASSERT_TRUE(eventually([&] { return router.keep_alives().size() >= 7; }, 5s));
    auto ka = router.keep_alives();
    // n time stamps enclose n - 1 gaps, and at least seven are present, so the divisor is not
    // zero.
    auto mean = (ka.back() - ka.front()) / (ka.size() - 1);
    EXPECT_GE(mean, 200ms);
    // A quarter of the lease, and what a loaded machine adds to each wait.
    EXPECT_LE(mean, 250ms + strell_test_support::patience(80ms));
}

TEST_F(SessionTest, ASilentRouterIsDroppedAfterItsLease) {
    // A busy machine can hold a keep-alive back past a short lease.
    const auto lease = strell_test_support::patience(300ms);
    ZenohRouterOptions o;
    o.lease = lease;
    ZenohRouter router(o);
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    // Longer than one lease: with 300 ms this waits 400 ms, so the session would be gone by now if
    // the router's keep-alives did not renew it.
    std::this_thread::sleep_for(lease + 100ms);
    EXPECT_TRUE(s->has_router()) << "keep-alives from the router hold the session";
    // Taken before the router falls silent, so the measured time cannot come out shorter than the
    // silence itself. With a lease of 300 ms the earliest drop is about 225 ms later, above the
    // 200 ms checked below.
    auto stopped = std::chrono::steady_clock::now();
    router.stop_answering();
    ASSERT_TRUE(eventually([&] { return s->routers().empty(); }, 10 * lease));
    // The lease runs from the router's last keep-alive, at most lease/4 before it fell silent.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, lease * 2 / 3);
    // Leaves time for reconnect attempts, which start after 50 ms under fast(). The router is
    // still silent, so none of them may count as a session.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(s->routers().empty()) << "a router that answers nothing does not count as connected";
    // While the router stays silent the session keeps trying; once it answers
    // again, the session is back.
    router.resume_answering();
    // The limit leaves room for an attempt begun during the silence to run into its 2 s open
    // timeout and for the waits between attempts.
    ASSERT_TRUE(eventually([&] { return s->has_router(); }, 8s));
}

TEST_F(SessionTest, ALostSessionIsOpenedAgainWithItsSubscriber) {
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    const std::string inbox = inbox_key("d1", std::nullopt);
    auto sub = subscribe(s, inbox);
    ASSERT_TRUE(router.wait_for_subscriptions(1));
    EXPECT_EQ(s->links_opened(), 1u);
    // Atomic because the callback may run on a thread of the io_context while the test thread
    // polls the value.
    std::atomic<int> told{0};
    s->on_link_opened_again([&] { ++told; });

    router.drop_sessions();
    // The router's counts are running totals, so 2 means the first session and the one opened
    // after the drop. The same holds for subscriptions, where index 1 is the repeated declaration.
    ASSERT_TRUE(router.wait_for_sessions(2));
    ASSERT_TRUE(router.wait_for_subscriptions(2));
    EXPECT_EQ(router.subscriptions()[1], inbox);
    ASSERT_TRUE(eventually([&] { return s->has_router(); }));
    // The owner learns of the new link, which a restarted router would need
    // the owner's announcements on again.
    EXPECT_EQ(s->links_opened(), 2u);
    EXPECT_TRUE(eventually([&] { return told == 1; }));

    // The subscriber is the object from before the loss: its owner does not have to subscribe
    // again to get samples over the new link.
    router.send_put(inbox, "after the loss");
    auto got = receive(sub);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->payload, "after the loss");
    ASSERT_TRUE(put(s, "vexel/devices/d1/status", "still publishing"));
    ASSERT_TRUE(router.wait_for_puts(1));
    EXPECT_EQ(router.sequence_errors(), 0u);
}

TEST_F(SessionTest, KeyExpressionsAreCheckedBeforeThePut) {
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    auto bad = put(s, "org//x/status", "{}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "Invalid Key Expr `org//x/status`: empty chunks are forbidden, as well as leading and trailing slashes");
    auto wild = put(s, "org/**/**/x", "{}");
    ASSERT_FALSE(wild);
    EXPECT_EQ(wild.error(), "Invalid Key Expr `org/**/**/x`: `**/**` must be replaced by `**` to reach canon-form");
    ASSERT_TRUE(put(s, "org/x/status", "ok"));
    ASSERT_TRUE(router.wait_for_puts(1));
    // Gives a put that was wrongly let through time to arrive, so that the count of one really
    // shows the two bad keys were held back.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(router.puts().size(), 1u);
    EXPECT_EQ(router.puts()[0].key, "org/x/status");
}

// A free coroutine with its own copies of the arguments: the shared pointer keeps the session
// alive until the put ends. The counter is only pointed to and must outlive the task.
asio::awaitable<void> put_metric(Session::Ptr s, int i, std::atomic<int>* ok) {
    // Payloads grow from 100 bytes at i = 0 to 2050 at i = 39, so that puts of different sizes
    // compete for the link.
    auto r = co_await s->put("vexel/devices/d1/metrics/" + std::to_string(i), std::string(100 + i * 50, 'm'));
    if (r) ++*ok;
}

TEST_F(SessionTest, ConcurrentPutsFromSeveralTasks) {
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    constexpr int kTasks = 40;
    std::atomic<int> ok{0};
    for (int i = 0; i < kTasks; ++i) runtime::spawn(ioc_.get_executor(), "put", put_metric(s, i, &ok));
    ASSERT_TRUE(router.wait_for_puts(kTasks));
    EXPECT_EQ(ok.load(), kTasks);
    // The puts start on two threads at once, yet the router must see their sequence numbers
    // without a gap or a swap.
    EXPECT_EQ(router.sequence_errors(), 0u);
}

TEST_F(SessionTest, CloseSendsCloseAndEndsSubscribers) {
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    auto sub = subscribe(s, "vexel/devices/d1/commands/inbox");
    // run stores the result in a promise and needs a value for it, so close is wrapped in a
    // coroutine that returns a bool.
    run([&]() -> asio::awaitable<bool> {
        co_await s->close();
        co_return true;
    });
    EXPECT_TRUE(router.wait_for_client_close(1));
    EXPECT_TRUE(s->routers().empty());
    // On a closed session, receive must come back with an error instead of waiting for a sample,
    // and the put below must fail as well.
    auto after = receive(sub);
    EXPECT_FALSE(after);
    EXPECT_FALSE(put(s, "vexel/devices/d1/status", "late"));
    // Twice the first reconnect delay of 50 ms, so a session that still tried to come back would
    // have been counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(router.sessions_opened(), 1u) << "a closed session does not come back";
}

}  // namespace
}  // namespace strell_core::transport::zenoh

namespace strell_core::transport::zenoh {
namespace {

TEST_F(SessionTest, OpeningIsBoundedByTheOpenTimeout) {
    // A listener that never accepts, and one that accepts but never answers
    // INIT.
    strell_test_support::HangingListener full;
    ZenohRouter silent;
    silent.stop_answering();
    std::this_thread::sleep_for(20ms);

    auto settings = fast();
    settings.open_timeout = 300ms;
    // The two cases stop in different phases, connecting and waiting for INIT's answer, and each
    // phase has its own message. Both are bounded by the same 300 ms setting.
    const std::pair<std::string, std::string> cases[] = {
        {"tcp/127.0.0.1:" + std::to_string(full.port()), "no connection within 300 ms"},
        {silent.endpoint("tcp"), "no answer from the router within 300 ms"},
    };
    for (const auto& [ep, text] : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = open({ep}, settings);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r) << ep;
        // Far looser than the 300 ms limit: it shows that opening ends, not how exactly the timer
        // fires.
        EXPECT_LT(took, strell_test_support::patience(3s)) << r.error();
        EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
    }
}

}  // namespace
}  // namespace strell_core::transport::zenoh

namespace strell_core::transport::zenoh {
namespace {

TEST_F(SessionTest, TcpBatchesCarryALittleEndianLengthPrefix) {
    // The first batch on a tcp/ link is INIT: 21 bytes (header with Z,
    // version, zid length 16 - 1 with whatami client, 16-byte zid, the Patch
    // extension 27 01) behind "15 00".
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // Two bytes of length prefix and the 21 of INIT make 23. The zero fill means that a short read
    // leaves bytes the checks below reject.
    std::array<std::uint8_t, 23> first{};
    std::thread peer([&] {
        asio::ip::tcp::socket s(io);
        acceptor.accept(s);
        boost::system::error_code ec;
        // The error code overload keeps a short read from throwing on this thread, which would end
        // the process. Closing without an answer then makes the open fail.
        asio::read(s, asio::buffer(first), ec);
        s.close(ec);
    });
    auto settings = fast();
    settings.open_timeout = 1s;
    auto r = open({"tcp/127.0.0.1:" + std::to_string(port)}, settings);
    // The thread writes `first`, so it must have ended before the bytes are read.
    peer.join();
    EXPECT_FALSE(r);
    // The length 21 is 0x0015, sent with the low byte first.
    EXPECT_EQ(first[0], 0x15);
    EXPECT_EQ(first[1], 0x00);
    // Message id 1 for INIT together with the Z bit, 0x80.
    EXPECT_EQ(first[2], 0x81);
    EXPECT_EQ(first[3], 0x09);
    // The high half is the zid length less one, 16 - 1 = 15, and the low half is 2 for a client.
    EXPECT_EQ(first[4], 0xf2);
    // Two prefix bytes, header, version, the length byte and 16 bytes of zid come to 21, so the
    // extension starts at index 21.
    EXPECT_EQ(first[21], 0x27);
    EXPECT_EQ(first[22], 0x01);
}

}  // namespace
}  // namespace strell_core::transport::zenoh
