/*
 * Keeps idle connections between requests, filed by event loop and address, and manages a
 * connection's read buffer. A request calls revive and then take; after a complete reply,
 * give_back trims the connection's memory and files it with the time. The first connection filed
 * for a context registers the pool with a service of that context, whose shutdown calls
 * drop_context. Each shard's mutex guards its map and sets, and connections are closed after it is
 * released.
 */
#include "core/http/client_pool.hpp"

#include <boost/asio/execution_context.hpp>

#include <cstring>

namespace strell_core::http::detail {

namespace asio = boost::asio;

// Bytes move only when the tail is used up. With begin at 60000 and end at 65536 of 65536, the
// 5536 unparsed bytes go to the front and 60000 become free; with begin at 0 the buffer doubles.
std::span<char> Connection::room() {
    if (end == buf.size()) {
        if (begin > 0) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        } else {
            buf.resize(buf.size() * 2);
        }
    }
    return {buf.data() + end, buf.size() - end};
}

void Connection::narrow() {
    // Swapping with an empty string gives up the memory of a large head; clear() would keep it.
    if (head.capacity() > 16 * 1024) std::string().swap(head);
    if (buf.size() <= kReadBuffer || begin != end) return;
    begin = end = 0;
    buf.resize(kReadBuffer);
    buf.shrink_to_fit();
}

namespace {

// Empties the pools of a context that shuts down, while its sockets can
// still be closed properly.
class PoolCleanup final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PoolCleanup(asio::execution_context& ctx) : service(ctx) {}

    void watch(std::weak_ptr<ConnectionPool> pool) {
        std::lock_guard<std::mutex> lock(mu_);
        pools_.push_back(std::move(pool));
    }

private:
    void shutdown() override {
        // Swapped out under the lock and walked without it, so drop_context does not run with mu_
        // held.
        std::vector<std::weak_ptr<ConnectionPool>> pools;
        {
            std::lock_guard<std::mutex> lock(mu_);
            pools.swap(pools_);
        }
        for (auto& w : pools)
            if (auto pool = w.lock()) pool->drop_context(&context());
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

asio::execution_context::id PoolCleanup::id;

}  // namespace

void ConnectionPool::revive(asio::execution_context* ctx) {
    // Every request passes here; a context shuts down rarely.
    if (!any_gone_.load(std::memory_order_acquire)) return;
    Shard& sh = shard_of(ctx);
    std::lock_guard<std::mutex> lock(sh.mu);
    sh.gone.erase(ctx);
}

// The most recently used first: it is the likeliest still open. Whether it
// is, is asked of its socket outside the lock, which the pool's other users
// on other threads are waiting for.
std::unique_ptr<Connection> ConnectionPool::take(PoolPlace place) {
    Shard& sh = shard_of(place.first);
    for (;;) {
        Idle entry;
        {
            std::lock_guard<std::mutex> lock(sh.mu);
            auto it = sh.idle.find(place);
            if (it == sh.idle.end() || it->second.empty()) return nullptr;
            // The emptied list stays, with its room, for the connection to
            // come back to: the pool's places are few.
            entry = std::move(it->second.back());
            it->second.pop_back();
        }
        // A connection that is too old or no longer usable is destroyed with `entry`, and the next
        // older one is tried until the list is empty.
        if (Clock::now() - entry.since <= idle_timeout_ && entry.conn->io->reusable_when_idle())
            return std::move(entry.conn);
    }
}

void ConnectionPool::give_back(PoolPlace place, std::unique_ptr<Connection> conn) {
    conn->io->disarm();
    conn->narrow();
    // Declared outside the locked block, so the surplus connections are closed after the shard is
    // unlocked.
    std::vector<Idle> dropped;
    bool register_cleanup = false;
    {
        Shard& sh = shard_of(place.first);
        std::lock_guard<std::mutex> lock(sh.mu);
        if (max_idle_per_host_ == 0 || sh.gone.count(place.first)) return;
        auto it = sh.idle.find(place);
        if (it == sh.idle.end()) it = sh.idle.emplace(PoolKey{place.first, std::string(place.second)}, std::vector<Idle>{}).first;
        auto& list = it->second;
        list.push_back(Idle{std::move(conn), Clock::now()});
        // The list is in order of return, so its front has idled longest: at a limit of 2, a third
        // connection pushes out the first.
        while (list.size() > max_idle_per_host_) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
        // True only for the context's first connection since it was last dropped, so the service
        // is given this pool once; drop_context clears the mark.
        register_cleanup = sh.watched.insert(place.first).second;
    }
    if (register_cleanup) asio::use_service<PoolCleanup>(*place.first).watch(weak_from_this());
}

void ConnectionPool::drop_context(asio::execution_context* ctx) {
    std::vector<Idle> dropped;
    {
        Shard& sh = shard_of(ctx);
        std::lock_guard<std::mutex> lock(sh.mu);
        sh.gone.insert(ctx);
        any_gone_.store(true, std::memory_order_release);
        sh.watched.erase(ctx);
        for (auto it = sh.idle.begin(); it != sh.idle.end();) {
            if (it->first.first != ctx) {
                ++it;
                continue;
            }
            for (auto& e : it->second) dropped.push_back(std::move(e));
            it = sh.idle.erase(it);
        }
    }
}

std::size_t ConnectionPool::idle_count() {
    std::size_t n = 0;
    for (auto& sh : shards_) {
        std::lock_guard<std::mutex> lock(sh.mu);
        for (const auto& [key, list] : sh.idle) n += list.size();
    }
    return n;
}

void ConnectionPool::clear() {
    for (auto& sh : shards_) {
        std::map<PoolKey, std::vector<Idle>, PoolKeyOrder> dropped;
        std::lock_guard<std::mutex> lock(sh.mu);
        dropped.swap(sh.idle);
    }
}

}  // namespace strell_core::http::detail
