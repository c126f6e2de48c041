#pragma once
// A Zenoh client session: one link to the first configured router that
// opens, puts on key expressions, subscribers, the list of connected routers
// and close. A lost link is opened again in the background (endpoints in
// order, growing delays) and every subscriber is declared again on the new
// link; the owner notices through routers() and is told of each new link.
//
// The session is safe to use from any executor and thread: its state lives
// on a strand of the executor it was opened with.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/transport/session_config.hpp"

namespace strell_core::transport::zenoh {

// Protocol timings and sizes; the defaults are Zenoh's, tests shrink them.
struct SessionSettings {
    // Announced to the router; a keep-alive goes out every lease/keep_alive_divisor
    // when nothing else was sent. The router's own lease decides when a silent
    // router counts as lost.
    std::chrono::milliseconds lease{10000};
    int keep_alive_divisor = 4;
    // Connecting and the INIT/OPEN exchange with one endpoint.
    std::chrono::milliseconds open_timeout{10000};
    // Between rounds over the endpoints after a loss: initial, growing by the
    // factor up to the maximum.
    std::chrono::milliseconds reconnect_initial{1000};
    std::chrono::milliseconds reconnect_max{4000};
    int reconnect_factor = 2;
    // close() waits at most this long for the CLOSE message to leave.
    std::chrono::milliseconds close_timeout{10000};
    // The largest batch this side accepts; the smaller of both sides is used.
    std::uint16_t batch_size = 65535;
    // The largest fragmented message reassembled; a larger one is dropped
    // with a warning, so a router cannot make this side buffer without bound.
    std::size_t max_message_size = std::size_t{16} << 20;
    // Samples a subscriber's queue holds (first in, first out). While it is
    // full, further samples are dropped with a warning: the link goes on
    // reading, so a slow subscriber never costs the session its lease.
    std::size_t subscriber_queue = 100;
    // tls/: PEM file of the trusted certificate authorities; empty = system store.
    std::string tls_root_ca_file;
};

struct Sample {
    std::string key;
    std::string payload;
};

namespace detail {
class SessionCore;
struct SubscriberState;
}  // namespace detail

class Subscriber {
public:
    explicit Subscriber(std::shared_ptr<detail::SubscriberState> s) : state_(std::move(s)) {}
    const std::string& key() const;
    // The next sample, in order of arrival; an error once the session is
    // closed and the queue drained.
    boost::asio::awaitable<Expected<Sample, std::string>> receive();

private:
    std::shared_ptr<detail::SubscriberState> state_;
};

class Session {
public:
    using Ptr = std::shared_ptr<Session>;

    // Opens a client session to the first endpoint that accepts it; fails
    // with the reasons of every endpoint when none does.
    static boost::asio::awaitable<Expected<Ptr, std::string>> open(boost::asio::any_io_executor ex,
                                                                   SessionConfig config,
                                                                   SessionSettings settings = {});

    explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Ends the session at once (no CLOSE message is awaited).
    ~Session();

    // Publishes one sample. The key must be a valid key expression (the error
    // is Zenoh's text). Completes once the sample is queued on the link; while
    // no router is connected the sample is dropped and the put still succeeds.
    boost::asio::awaitable<Expected<void, std::string>> put(std::string key, std::string payload);

    // Declares a subscriber; it is declared again on every new link and lives
    // as long as the session.
    boost::asio::awaitable<Expected<std::shared_ptr<Subscriber>, std::string>> subscribe(std::string key);

    // Ids of the routers connected now (hex), at most one.
    std::vector<std::string> routers() const;
    bool has_router() const { return !routers().empty(); }

    // Sends CLOSE, waits for it to leave (bounded by close_timeout) and ends
    // the session; subscribers then report the end.
    boost::asio::awaitable<void> close();

    // This session's own Zenoh id (hex).
    std::string zid() const;

    // The links this session has opened: 1 once it is open, one more each
    // time a lost link is opened again. A router that restarted meanwhile
    // knows nothing of what was published on the old link.
    std::uint64_t links_opened() const;
    // Told (on the session's strand; it must not wait) each time a lost link
    // is opened again, after the subscribers are declared on it.
    void on_link_opened_again(std::function<void()> callback);

private:
    std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace strell_core::transport::zenoh
