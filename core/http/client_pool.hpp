#pragma once
// The client's idle connections, kept for the next request to the same place:
// the connection as the client holds it (an open transport and the bytes read
// from it but not yet parsed) and the pool, in shards by event loop. Used
// only by the client's files (core/http/client*.cpp).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/connection.hpp"

namespace strell_core::http::detail {

inline constexpr std::size_t kReadBuffer = 64 * 1024;

// An open connection with the bytes read from it but not yet parsed.
struct Connection {
    explicit Connection(std::unique_ptr<Transport> t) : io(std::move(t)), buf(kReadBuffer) {}

    std::string_view buffered() const { return {buf.data() + begin, end - begin}; }
    void consume(std::size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
    // Room after what is still unparsed; earlier pieces handed out are gone.
    std::span<char> room();
    void commit(std::size_t n) { end += n; }
    void widen(std::size_t n) {
        if (buf.size() < n) buf.resize(n);
    }
    // An idle connection (nothing buffered) keeps no more than the usual
    // buffer.
    void narrow();

    std::unique_ptr<Transport> io;
    std::vector<char> buf;
    std::size_t begin = 0, end = 0;
    // The head of the request it carries, its room kept for the next.
    std::string head;
};

// Where an idle connection may carry the next request: the event loop it
// lives on, and its scheme, host, port and proxy. The pool keeps its own copy
// of each; a request names its place by a view.
using PoolKey = std::pair<boost::asio::execution_context*, std::string>;
using PoolPlace = std::pair<boost::asio::execution_context*, std::string_view>;
struct PoolKeyOrder {
    using is_transparent = void;
    static PoolPlace place(const PoolKey& k) noexcept { return {k.first, k.second}; }
    static PoolPlace place(const PoolPlace& p) noexcept { return p; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return place(a) < place(b);
    }
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // At most `max_idle_per_host` idle connections a key (none kept at 0),
    // each taken again for at most `idle_timeout` after it came back.
    ConnectionPool(std::size_t max_idle_per_host, std::chrono::milliseconds idle_timeout)
        : max_idle_per_host_(max_idle_per_host), idle_timeout_(idle_timeout) {}

    // A request starts on `ctx`: a context that shut down and runs again
    // keeps its connections again.
    void revive(boost::asio::execution_context* ctx);
    // The most recently used connection still open, or none.
    std::unique_ptr<Connection> take(PoolPlace place);
    // After a complete reply that left the connection open.
    void give_back(PoolPlace place, std::unique_ptr<Connection> conn);
    // `ctx` shuts down: its connections are closed while they still can be,
    // and none come back until it runs again.
    void drop_context(boost::asio::execution_context* ctx);

    std::size_t idle_count();
    void clear();

private:
    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };
    // The loops' threads take and give back a connection per request and
    // would otherwise queue on one lock; each loop's connections stay in one
    // shard.
    struct Shard {
        std::mutex mu;
        std::map<PoolKey, std::vector<Idle>, PoolKeyOrder> idle;
        // Contexts whose shutdown empties their part of the pool, and those
        // that have shut down (their connections must not come back).
        std::set<boost::asio::execution_context*> watched;
        std::set<boost::asio::execution_context*> gone;
    };
    static constexpr unsigned kShardBits = 3;

    Shard& shard_of(const boost::asio::execution_context* ctx) {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ctx));
        return shards_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
    }

    const std::size_t max_idle_per_host_;
    const std::chrono::milliseconds idle_timeout_;
    std::array<Shard, std::size_t{1} << kShardBits> shards_;
    std::atomic<bool> any_gone_ = false;
};

}  // namespace strell_core::http::detail
