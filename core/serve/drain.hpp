#pragma once
// An orderly stop's drain of the gateway: new requests are refused (503,
// the agent is stopping), replies in flight get a bounded time to finish,
// and event streams still open then end the way their API ends a failed
// stream: an error event, then the stream's own end, so that a client reads
// why instead of a reply cut off. Shared by the gateway's connections, its
// relays and the agent's stop.
//
//   auto drained = co_await drain_gateway(gateway.drain, settings);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace strell_core::serve {

class DrainWaiter;

// What a request that comes while the gateway stops is answered (503), and
// what a reply still open when the wait is over ends with.
inline constexpr std::string_view kStoppingRefusalText = "Tarnwick Strell is stopping; send the request again in a moment";
inline constexpr std::string_view kStoppingText =
    "Tarnwick Strell is stopping and ended this reply before it was finished; send the request again in a moment";

struct GatewayDrain {
    // New requests get 503 from now on.
    std::atomic<bool> refusing{false};
    // Event streams end with an error event at their next piece.
    std::atomic<bool> cutting{false};
    // Requests from their start until their reply has gone out.
    std::atomic<std::size_t> in_flight{0};
    // Streams ended by the cut.
    std::atomic<std::size_t> cut{0};

    // The event streams that may wait on their upstream, for the cut to wake.
    std::mutex waiters_mu;
    DrainWaiter* waiters = nullptr;
    std::uint64_t waiters_joined = 0;
};

// An event stream that waits on its upstream between its pieces. The cut is
// looked at between pieces, so a stream whose upstream has gone quiet would
// never see it: the cut calls wake_by_cut() on each stream's own loop, which
// ends the stream's wait, and the stream then ends as the cut says. A stream
// joins once it can wait and leaves before what its wake touches goes.
class DrainWaiter {
public:
    DrainWaiter(const DrainWaiter&) = delete;
    DrainWaiter& operator=(const DrainWaiter&) = delete;

    // Wakes every stream that has joined `drain`, once its `cutting` is set.
    static void wake_all(const std::shared_ptr<GatewayDrain>& drain);

protected:
    DrainWaiter() = default;
    ~DrainWaiter() { leave(); }
    // `loop`: the executor the stream's waits and its wake run on.
    void join(GatewayDrain& drain, boost::asio::any_io_executor loop);
    void leave();
    // Runs on the stream's loop, with the drain's lock held.
    virtual void wake_by_cut() = 0;

private:
    GatewayDrain* drain_ = nullptr;
    boost::asio::any_io_executor loop_;
    // Tells this stream from another that took its place since the wake was sent.
    std::uint64_t joined_as_ = 0;
    DrainWaiter* prev_ = nullptr;
    DrainWaiter* next_ = nullptr;
};

// Counts one request in flight for as long as it lives.
class InFlightRequest {
public:
    explicit InFlightRequest(GatewayDrain* drain) : drain_(drain) {
        if (drain_) drain_->in_flight.fetch_add(1, std::memory_order_relaxed);
    }
    ~InFlightRequest() {
        if (drain_) drain_->in_flight.fetch_sub(1, std::memory_order_release);
    }
    InFlightRequest(const InFlightRequest&) = delete;
    InFlightRequest& operator=(const InFlightRequest&) = delete;

private:
    GatewayDrain* drain_;
};

struct DrainSettings {
    // How long replies in flight get to finish on their own.
    std::chrono::milliseconds limit{10'000};
    // Once streams are told to end, how long they get to write their end.
    std::chrono::milliseconds cut_grace{2'000};
    std::chrono::milliseconds poll{20};
};

struct DrainOutcome {
    // Replies still open when the limit passed, and how many of them were
    // streams ended with an error event; the rest are cut off with the
    // gateway (a reply not yet begun, or one that isn't a stream).
    std::size_t open_at_limit = 0;
    std::size_t ended = 0;
};

// Refuses new requests, waits up to the limit for those in flight, then
// tells the open streams to end (waking those that wait on their upstream)
// and waits up to the grace for them. Returns
// at once when nothing is in flight. Logs nothing: the caller says why the
// agent stops.
boost::asio::awaitable<DrainOutcome> drain_gateway(std::shared_ptr<GatewayDrain> drain, DrainSettings settings);

}  // namespace strell_core::serve
