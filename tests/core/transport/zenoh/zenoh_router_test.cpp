// The test router as a real 1.x client meets it: a hand-driven client on a
// plain socket, speaking through the client codec, that announces a small
// batch, sends what the router does not route, and publishes behind an
// interest that hears of subscribers declared before and after it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include "core/transport/zenoh/codec.hpp"
#include "tests/core/transport/zenoh/session_fixture.hpp"
#include "tests/support/zenoh_router.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::transport::zenoh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using strell_test_support::ZenohRouter;
using RouterAsPeer = session_testing::SessionTest;

// One tcp/ link driven step by step from the test's thread.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        // A router that never answers fails the test instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    template <class M>
    void send(const M& m) {
        Writer w;
        encode(w, m);
        send_batch(w.bytes());
    }

    void send_batch(const Bytes& batch) {
        Bytes framed = {static_cast<std::uint8_t>(batch.size() & 0xff), static_cast<std::uint8_t>(batch.size() >> 8)};
        framed.insert(framed.end(), batch.begin(), batch.end());
        asio::write(socket_, asio::buffer(framed));
    }

    // The next transport message; fails the test on a malformed batch.
    TransportMessage receive() {
        std::uint8_t len[2];
        read_exactly(len, sizeof len);
        Bytes batch(len[0] | (std::size_t(len[1]) << 8));
        read_exactly(batch.data(), batch.size());
        auto d = decode_batch(batch);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.messages.size(), 1u);
        return d.messages.empty() ? TransportMessage{KeepAlive{}} : d.messages.front();
    }

    // The next frame, past the router's keep-alives, within 10 s.
    Frame next_frame() {
        const strell_test_support::Deadline end(10s);
        while (!end.passed()) {
            auto m = receive();
            if (auto* f = std::get_if<Frame>(&m)) return *f;
        }
        throw std::runtime_error("no frame from the router");
    }

    // INIT and OPEN as a 1.x client sends them; returns the router's InitAck.
    InitAck open(std::uint16_t batch_size) {
        InitSyn syn;
        syn.zid = {0x11, 0x22, 0x33};
        syn.batch_size = batch_size;
        syn.patch = kPatchFragmentMarkers;
        send(syn);
        auto first = receive();
        auto* ack = std::get_if<InitAck>(&first);
        EXPECT_NE(ack, nullptr);
        if (!ack) return {};
        OpenSyn open;
        open.initial_sn = 100;
        open.cookie = ack->cookie;
        send(open);
        auto second = receive();
        EXPECT_TRUE(std::holds_alternative<OpenAck>(second));
        return *ack;
    }

    // A reliable frame with the next sequence number.
    void send_frame(std::vector<NetworkMessage> messages) { send(Frame{true, sn_++, std::move(messages), std::nullopt}); }

private:
    // Plain recv, so that the receive limit applies (Asio's blocking reads wait it out).
    void read_exactly(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(socket_.native_handle(), out, n, 0);
            if (got <= 0) throw std::runtime_error("no answer from the router");
            out += got;
            n -= static_cast<std::size_t>(got);
        }
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::uint64_t sn_ = 100;
};

Push put_message(const std::string& key, const std::string& payload) {
    Push p;
    p.key = WireExpr{0, key, false};
    p.payload.assign(payload.begin(), payload.end());
    return p;
}

template <class B>
Declare declaration(B body) {
    Declare d;
    d.body = std::move(body);
    return d;
}

TEST_F(RouterAsPeer, TheSmallerBatchSizeAndTheCommonPatchAreAgreed) {
    ZenohRouter router;
    RawClient client(router.port("tcp"));
    auto ack = client.open(2048);
    EXPECT_EQ(ack.batch_size, 2048);
    EXPECT_EQ(ack.patch, kPatchFragmentMarkers);
    EXPECT_EQ(router.sessions_opened(), 1u);
}

TEST_F(RouterAsPeer, WhatItDoesNotRouteIsReadPast) {
    ZenohRouter router;
    RawClient client(router.port("tcp"));
    client.open(65535);
    DeclareKeyExpr expr{3, WireExpr{0, "vexel/devices/d1", false}};
    Interest done;
    done.id = 4;
    done.mode = interest::kFinal;
    client.send_frame({declaration(expr), declaration(UndeclareSubscriber{9}), declaration(UndeclareKeyExpr{3}), done,
                       put_message("vexel/devices/d1/status", "still here")});
    ASSERT_TRUE(router.wait_for_puts(1));
    EXPECT_EQ(router.puts()[0].payload, "still here");
    EXPECT_EQ(router.skipped_messages(), 3u);
    EXPECT_EQ(router.decode_errors(), 0u);
    EXPECT_EQ(router.sequence_errors(), 0u);
}

// What a publisher heard of subscribers up to the next put it is sent, one
// line per declaration: "sub#{id}[ for {interest}] {key}", "unsub#{id}",
// "final for {interest}".
std::vector<std::string> heard_until_a_put(RawClient& publisher) {
    std::vector<std::string> heard;
    for (;;) {
        const Frame frame = publisher.next_frame();
        for (const auto& m : frame.messages) {
            if (std::holds_alternative<Push>(m)) return heard;
            const auto* d = std::get_if<Declare>(&m);
            if (!d) continue;
            const std::string answering = d->interest_id ? " for " + std::to_string(*d->interest_id) : "";
            if (const auto* sub = std::get_if<DeclareSubscriber>(&d->body))
                heard.push_back("sub#" + std::to_string(sub->id) + answering + " " + sub->key.suffix);
            else if (const auto* gone = std::get_if<UndeclareSubscriber>(&d->body))
                heard.push_back("unsub#" + std::to_string(gone->id) + answering);
            else if (std::holds_alternative<DeclareFinal>(d->body))
                heard.push_back("final" + answering);
        }
    }
}

TEST_F(RouterAsPeer, AnInterestHearsOfTheMatchingSubscribersNowAndForAsLongAsItLasts) {
    const std::string inbox = "vexel/devices/d1/commands/inbox";
    const struct Row {
        const char* name;
        std::uint8_t mode;
        bool subscriber_first;
        bool interest_ended;  // the publisher ends its interest at once
        bool session_closes;  // the subscriber's session ends instead of undeclaring
        std::vector<std::string> heard;
    } rows[] = {
        {"subscriber before the interest", interest::kCurrentFuture, true, false, false,
         {"sub#1 for 5 " + inbox, "final for 5", "unsub#1"}},
        {"subscriber after the interest", interest::kCurrentFuture, false, false, false,
         {"final for 5", "sub#1 " + inbox, "unsub#1"}},
        {"subscriber after a future-only interest", interest::kFuture, false, false, false,
         {"sub#1 " + inbox, "unsub#1"}},
        {"subscriber whose session closes", interest::kCurrentFuture, false, false, true,
         {"final for 5", "sub#1 " + inbox, "unsub#1"}},
        {"subscriber after a current-only interest", interest::kCurrent, false, false, false, {"final for 5"}},
        {"subscriber after the interest ended", interest::kCurrentFuture, false, true, false, {"final for 5"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZenohRouter router;
        RawClient publisher(router.port("tcp"));
        publisher.open(65535);
        RawClient subscriber(router.port("tcp"));
        subscriber.open(65535);
        // Each step ends with a put, so the router has read the step once it
        // has the put.
        std::size_t steps = 0;
        auto step = [&](RawClient& client, std::vector<NetworkMessage> messages) {
            messages.push_back(put_message("t/step", "done"));
            client.send_frame(std::move(messages));
            ASSERT_TRUE(router.wait_for_puts(++steps));
        };
        auto declare = [&] {
            step(subscriber, {declaration(DeclareSubscriber{1, WireExpr{0, inbox, false}}),
                              declaration(DeclareSubscriber{2, WireExpr{0, "vexel/devices/d2/status", false}})});
        };

        if (row.subscriber_first) declare();
        Interest in;
        in.id = 5;
        in.mode = row.mode;
        in.options = interest::kSubscribers;
        in.key = WireExpr{0, "vexel/devices/*/commands/**", false};
        std::vector<NetworkMessage> asking{in};
        if (row.interest_ended) {
            Interest ended;
            ended.id = 5;
            ended.mode = interest::kFinal;
            asking.push_back(ended);
        }
        step(publisher, std::move(asking));
        if (!row.subscriber_first) declare();
        if (row.session_closes) {
            subscriber.send(Close{close_reason::kGeneric, true});
            ASSERT_TRUE(router.wait_for_client_close(1));
        } else {
            step(subscriber, {declaration(UndeclareSubscriber{1}), declaration(UndeclareSubscriber{2})});
        }

        router.send_put("t/end", "end");
        EXPECT_EQ(heard_until_a_put(publisher), row.heard);
        EXPECT_EQ(router.decode_errors(), 0u);
    }
}

}  // namespace
}  // namespace strell_core::transport::zenoh
