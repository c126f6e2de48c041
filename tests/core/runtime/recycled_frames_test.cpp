#include "core/runtime/recycled_frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace strell_core::runtime::test {

// Frames of several sizes: each holds `Bytes` across its waits.
template <std::size_t Bytes>
struct Load {
    std::array<char, Bytes> bytes;
};

}  // namespace strell_core::runtime::test

STRELL_RECYCLED_FRAMES(std::string, strell_core::runtime::test::Load<64>, int);
STRELL_RECYCLED_FRAMES(std::string, strell_core::runtime::test::Load<3000>, int);
STRELL_RECYCLED_FRAMES(int, strell_core::runtime::test::Load<9000>, int);

namespace strell_core::runtime::test {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> plain_twice(int n) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (n < 0) throw std::runtime_error("negative");
    co_return 2 * n;
}

// Larger than the shelves keep: it comes from the heap and goes back to it.
asio::awaitable<int> huge(Load<9000> load, int n) {
    load.bytes.fill(static_cast<char>(n));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return load.bytes[8999] + co_await plain_twice(n);
}

asio::awaitable<std::string> small(Load<64> load, int n) {
    load.bytes.fill('s');
    const int twice = co_await plain_twice(n);
    co_return std::string(load.bytes.data(), 2) + std::to_string(twice);
}

// Awaits a plain coroutine, a recycled one, an operation and an executor
// query, and hands on what they throw.
asio::awaitable<std::string> large(Load<3000> load, int n) {
    load.bytes.fill('l');
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(0));
    co_await timer.async_wait(asio::use_awaitable);
    std::string out = std::string(load.bytes.data() + 2998, 2) + co_await small(Load<64>{}, n);
    out += ":" + std::to_string(co_await huge(Load<9000>{}, n));
    try {
        co_await plain_twice(-1);
    } catch (const std::runtime_error& e) {
        out += std::string(":") + e.what();
    }
    co_return out;
}

asio::awaitable<std::string> waits_an_hour(Load<3000>, int) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return "never";
}

// The check a coroutine makes beside its definition tells the ones whose
// declared frame types are their own from those that take Asio's frames.
static_assert(frames_recycled(&small) && frames_recycled(&large) && frames_recycled(&huge) &&
              frames_recycled(&waits_an_hour));
static_assert(!frames_recycled(&plain_twice));

TEST(RecycledFrames, CoroutinesOfEverySizeAwaitAndThrowAsAsiosOwnDo) {
    asio::io_context io;
    std::vector<std::string> got(200);
    for (int i = 0; i < 200; ++i)
        asio::co_spawn(io, large(Load<3000>{}, i), [&got, i](std::exception_ptr e, std::string s) {
            ASSERT_FALSE(e);
            got[static_cast<std::size_t>(i)] = std::move(s);
        });
    io.run();
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)],
                  "llss" + std::to_string(2 * i) + ":" + std::to_string(static_cast<char>(i) + 2 * i) + ":negative");
    // A second round takes the rooms the first one left.
    std::string again;
    asio::co_spawn(io, large(Load<3000>{}, 7), [&](std::exception_ptr, std::string s) { again = std::move(s); });
    io.restart();
    io.run();
    EXPECT_EQ(again, "llss14:21:negative");
}

TEST(RecycledFrames, FramesEndOnOtherThreadsOrUnfinished) {
    // Made on this thread and ended on the loop's, as a connection's task is.
    asio::io_context loop;
    std::vector<asio::awaitable<std::string>> made;
    for (int i = 0; i < 100; ++i) made.push_back(large(Load<3000>{}, i));
    int done = 0;
    for (auto& task : made)
        asio::co_spawn(loop, std::move(task), [&done](std::exception_ptr e, std::string) { done += e ? 0 : 1; });
    std::thread runner([&loop] { loop.run(); });
    runner.join();
    EXPECT_EQ(done, 100);

    // Suspended when its loop goes: the frames are destroyed unfinished.
    auto waiting = std::make_unique<asio::io_context>();
    asio::co_spawn(*waiting, waits_an_hour(Load<3000>{}, 0), asio::detached);
    waiting->run_for(std::chrono::milliseconds(1));
    waiting.reset();
}

#if !defined(STRELL_FRAMES_FROM_HEAP)
TEST(RecycledFrames, AFramesRoomServesTheThreadsNextFrameOfItsSize) {
    void* first = take_frame_room(2304);
    give_frame_room(first, 2304);
    // The same step of 256 bytes takes it; a larger one doesn't.
    void* larger = take_frame_room(2400);
    void* same_step = take_frame_room(2100);
    EXPECT_EQ(same_step, first);
    EXPECT_NE(larger, first);
    give_frame_room(same_step, 2100);
    give_frame_room(larger, 2400);
}
#endif

// An object deleted through a base gives its room back by its own size, so
// the next object of that size takes it.
struct Layer {
    virtual ~Layer() = default;
};
struct BigLayer final : Layer, RecycledRoom<BigLayer> {
    std::array<char, 2000> bytes{};
};

TEST(RecycledFrames, AnObjectDeletedThroughItsBaseGivesItsRoomBackBySize) {
    std::unique_ptr<Layer> layer = std::make_unique<BigLayer>();
    void* room = layer.get();
    layer.reset();
    std::vector<std::shared_ptr<BigLayer>> shared;
    void* next = nullptr;
    {
        auto again = std::make_unique<BigLayer>();
        next = again.get();
        // Made with the shelves' allocator, an object and its count come and go the same way.
        shared.push_back(std::allocate_shared<BigLayer>(RecycledAllocator<BigLayer>()));
        shared.clear();
    }
#if !defined(STRELL_FRAMES_FROM_HEAP)
    EXPECT_EQ(next, room);
#else
    (void)room;
    (void)next;
#endif
}

}  // namespace
}  // namespace strell_core::runtime::test
