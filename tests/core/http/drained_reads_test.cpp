// Receives that tell the loop when they emptied the socket: the loop then
// waits for the socket's next readiness before the next receive, so a
// receive told wrongly would wait for bytes that are already there.

#include "core/http/drained_reads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace strell_core::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Got {
    boost::system::error_code ec;
    std::string text;
};

// A connected pair on loopback: `ours` receives, `theirs` sends.
class DrainedReadsTest : public ::testing::Test {
protected:
    DrainedReadsTest() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        ours.connect(acceptor.local_endpoint());
        acceptor.accept(theirs);
        reads.emplace(ours);
    }

    // Sends, then lets the loop take in the socket's readiness, so that the
    // receives to come find it already reported.
    void send(std::string_view text) {
        asio::write(theirs, asio::buffer(text.data(), text.size()));
        settle();
    }
    void settle() {
        auto busy = asio::make_work_guard(io);
        io.restart();
        io.run_for(5ms);
    }

    // Starts a receive of at most `size` bytes (a peek with `peek`); its
    // result lands in the returned slot.
    std::shared_ptr<std::optional<Got>> start(std::size_t size, bool peek = false,
                                              const std::atomic<std::uint64_t>* generation = nullptr) {
        auto got = std::make_shared<std::optional<Got>>();
        auto buffer = std::make_shared<std::string>(size, '\0');
        auto done = [got, buffer](const boost::system::error_code& ec, std::size_t n) {
            got->emplace(Got{ec, buffer->substr(0, n)});
        };
        if (generation) reads->async_peek_while(asio::buffer(*buffer), *generation, handoff, done);
        else if (peek) reads->async_peek_while(asio::buffer(*buffer), never_moves, handoff, done);
        else reads->async_read_some(asio::buffer(*buffer), done);
        return got;
    }

    // Runs the loop until the receive has ended, or a second has passed.
    std::optional<Got> finish(const std::shared_ptr<std::optional<Got>>& got) {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (!*got && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(10ms);
        }
        return *got;
    }

    std::optional<Got> receive(std::size_t size, bool peek = false) { return finish(start(size, peek)); }

    // Starts a receive of a server's reply (`async_receive_reply`).
    std::shared_ptr<std::optional<Got>> start_reply(bool after_idle_check) {
        auto got = std::make_shared<std::optional<Got>>();
        auto buffer = std::make_shared<std::string>(100, '\0');
        reads->async_receive_reply(asio::buffer(*buffer), after_idle_check,
                                   [got, buffer](const boost::system::error_code& ec, std::size_t n) {
                                       got->emplace(Got{ec, buffer->substr(0, n)});
                                   });
        return got;
    }

    asio::io_context io;
    tcp::socket ours{io};
    tcp::socket theirs{io};
    std::optional<DrainingReads> reads;  // once `ours` is connected
    const std::atomic<std::uint64_t> never_moves{0};
    ReceiveHandoff handoff;  // no room: a peek let go ends aborted
};

TEST_F(DrainedReadsTest, EachReceiveGetsWhatIsThereOrWaitsForWhatComes) {
    struct Case {
        const char* what;
        std::string first_sent;
        std::size_t first_size;
        bool first_peeks;
        std::string first_got;
        std::string later_sent;  // once the second receive waits
        std::string second_got;
    };
    const std::vector<Case> cases = {
        {"a short receive, then bytes that come later", "abc", 100, false, "abc", "de", "de"},
        {"a receive that filled its buffer, the rest already there", "abcdef", 3, false, "abc", "", "def"},
        {"a peek that saw less than it asked, the bytes still there", "abc", 100, true, "abc", "", "abc"},
        {"a peek that filled its buffer", "abc", 1, true, "a", "", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send(c.first_sent);
        auto first = receive(c.first_size, c.first_peeks);
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->ec);
        EXPECT_EQ(first->text, c.first_got);
        auto second = start(100);
        if (!c.later_sent.empty()) {
            settle();
            EXPECT_FALSE(*second) << "nothing was there yet";
            send(c.later_sent);
        }
        auto got = finish(second);
        ASSERT_TRUE(got) << "the receive waited for bytes already there";
        EXPECT_FALSE(got->ec);
        EXPECT_EQ(got->text, c.second_got);
    }
}

TEST_F(DrainedReadsTest, TheEndOfTheStreamIsToldToEveryReceive) {
    // The end is in with the last bytes, before their receive.
    asio::write(theirs, asio::buffer("abc", 3));
    theirs.shutdown(tcp::socket::shutdown_send);
    settle();
    auto last = receive(100);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "abc");
    for (bool peek : {true, false, false}) {
        auto got = receive(100, peek);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->ec, asio::error::eof);
    }
}

TEST_F(DrainedReadsTest, APeekLetGoEndsWithoutTakingWhatTheNextReceiveReads) {
    std::atomic<std::uint64_t> generation{4};
    auto watch = start(1, true, &generation);
    settle();
    ASSERT_FALSE(*watch);
    ++generation;
    auto next = start(100);
    send("next request");
    auto ended = finish(watch);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ec, asio::error::operation_aborted);
    EXPECT_FALSE(handoff.taken());
    auto got = finish(next);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "next request");
}

TEST_F(DrainedReadsTest, APeekLetGoWithRoomWaitingReceivesTheNextBytesThere) {
    std::atomic<std::uint64_t> generation{4};
    auto watch = start(1, true, &generation);
    settle();
    ++generation;
    std::string room(5, '\0');
    handoff.offer(asio::buffer(room));
    send("next request");
    auto ended = finish(watch);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->ec);
    EXPECT_TRUE(handoff.taken());
    EXPECT_EQ(room, "next ");
    EXPECT_EQ(ended->text, std::string(1, '\0')) << "received into the room, not peeked into the watch's buffer";
    // Taken from the socket: the next receive gets the rest at once.
    auto rest = receive(100);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->text, "request");
}

// A server's reply can end in a reset that comes in with its last bytes,
// which the kernel's count leaves out. The receive after the one that read
// them looks at the socket itself and ends with the reset at once.
TEST_F(DrainedReadsTest, AResetInWithTheBytesOfAReplyEndsItsNextReceive) {
    asio::write(theirs, asio::buffer("abc", 3));
    theirs.set_option(asio::socket_base::linger(true, 0));
    theirs.close();
    settle();
    auto last = finish(start_reply(true));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "abc");
    auto next = finish(start_reply(false));
    ASSERT_TRUE(next) << "the receive waited for readiness the reset had already spent";
    EXPECT_EQ(next->ec, asio::error::connection_reset);
}

// The receives of a streamed reply mostly look at a socket the previous one
// emptied and find nothing yet: each then waits, and what comes later, the
// next bytes or a reset, ends it.
TEST_F(DrainedReadsTest, AReplyReceiveThatLookedAndFoundNothingEndsWithWhatComesLater) {
    send("abc");
    auto first = finish(start_reply(true));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "abc");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto waiting = start_reply(false);
        settle();
        ASSERT_FALSE(*waiting) << "nothing was there yet";
        send("de");
        auto got = finish(waiting);
        ASSERT_TRUE(got) << "the receive missed the bytes that came after its look";
        EXPECT_FALSE(got->ec);
        EXPECT_EQ(got->text, "de");
    }
    auto waiting = start_reply(false);
    settle();
    ASSERT_FALSE(*waiting);
    theirs.set_option(asio::socket_base::linger(true, 0));
    theirs.close();
    auto broken = finish(waiting);
    ASSERT_TRUE(broken) << "the receive missed the reset that came after its look";
    EXPECT_EQ(broken->ec, asio::error::connection_reset);
}

TEST_F(DrainedReadsTest, AReceiveEndsWhenItsCallerCancels) {
    asio::cancellation_signal cancel;
    auto got = std::make_shared<std::optional<Got>>();
    std::string buffer(16, '\0');
    reads->async_read_some(asio::buffer(buffer),
                           asio::bind_cancellation_slot(cancel.slot(), [got](const boost::system::error_code& ec,
                                                                             std::size_t) { got->emplace(Got{ec, {}}); }));
    settle();
    ASSERT_FALSE(*got);
    cancel.emit(asio::cancellation_type::terminal);
    auto ended = finish(got);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ec, asio::error::operation_aborted);
    // The socket reads on afterwards.
    send("x");
    auto after = receive(16);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text, "x");
}

// A connection served on a strand of a loop that several threads run (the
// Claude gateway's): the room is offered on the strand, while the peek it
// was let go for may be performed on any of the threads.
TEST(DrainedReadsOnSeveralThreads, ALetGoPeekReceivesIntoRoomOfferedOnItsStrand) {
    asio::io_context io(3);
    auto strand = asio::make_strand(io);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(strand);
    tcp::socket theirs(io);
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
    DrainingReads reads(ours);
    // Run by three threads until the test ends, however it ends (they
    // stop before the sockets close).
    struct Threads {
        explicit Threads(asio::io_context& io) : io(io), busy(asio::make_work_guard(io)) {
            for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
        }
        ~Threads() {
            busy.reset();
            io.stop();
            for (auto& t : threads) t.join();
        }
        asio::io_context& io;
        asio::executor_work_guard<asio::io_context::executor_type> busy;
        std::vector<std::thread> threads;
    } running(io);
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        std::atomic<std::uint64_t> generation{0};
        ReceiveHandoff handoff;
        char probe = 0;
        std::string room(4, '\0');
        std::promise<std::pair<boost::system::error_code, std::size_t>> ended;
        std::promise<void> offered;
        asio::post(strand, [&] {
            reads.async_peek_while(asio::buffer(&probe, 1), generation, handoff,
                                   asio::bind_executor(strand, [&](const boost::system::error_code& ec, std::size_t n) {
                                       ended.set_value({ec, n});
                                   }));
        });
        asio::post(strand, [&] {
            ++generation;
            handoff.offer(asio::buffer(room));
            offered.set_value();
        });
        offered.get_future().wait();
        asio::write(theirs, asio::buffer("next", 4));
        auto end = ended.get_future();
        ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << "the peek never ended";
        const auto [ec, n] = end.get();
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 4u);
        EXPECT_TRUE(handoff.taken());
        EXPECT_EQ(room, "next");
    }
}

}  // namespace
}  // namespace strell_core::http
