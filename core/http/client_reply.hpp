#pragma once
// The reply as the client reads it: the head, past interim replies, and then
// the body piece by piece, on the connection that carried the request, which
// goes back to the pool once the body has ended. Used only by the client's
// files (core/http/client*.cpp).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/address.hpp"
#include "core/http/client.hpp"
#include "core/http/client_pool.hpp"
#include "core/http/client_timing.hpp"
#include "core/http/wire.hpp"
#include "core/runtime/recycled_room.hpp"

namespace strell_core::http {

namespace detail {

// Reads until the final reply's status and headers are in `p` (interim
// replies such as 100 Continue are passed over; 101 is refused); the error
// that ended the wait otherwise. A reply to HEAD has no body.
boost::asio::awaitable<std::optional<ClientError>> read_reply_head(Connection& c, ReplyParser& p, Timing& timing,
                                                                   const std::string& url, bool head_request);

}  // namespace detail

// One request's reply being read, and the connection it came on. Made and
// let go of once for each request: its room comes from the loop's shelves.
struct Reply::Exchange : runtime::RecycledRoom<Reply::Exchange> {
    std::shared_ptr<detail::ConnectionPool> pool;
    // The address the request went to: its pooled connections' name and the
    // address errors name.
    std::shared_ptr<const Target> target;
    boost::asio::execution_context* loop;
    // The pool's name for a proxied request's connections (the proxy's text
    // after the address's); none for a direct one, whose name is the
    // target's own.
    std::optional<std::string> proxied_name;
    std::unique_ptr<detail::Connection> conn;
    detail::ReplyParser parser;
    detail::Timing timing;
    bool reuse = true;
    bool ended = false;
    std::optional<ClientError> failed;
    detail::ReplyPieces pieces;
    std::string joined;

    Exchange(std::shared_ptr<detail::ConnectionPool> p, std::shared_ptr<const Target> t,
             boost::asio::execution_context* l, std::optional<std::string> proxied, std::unique_ptr<detail::Connection> c,
             detail::ReplyParser rp, detail::Timing timing, bool r)
        : pool(std::move(p)), target(std::move(t)), loop(l), proxied_name(std::move(proxied)), conn(std::move(c)),
          parser(std::move(rp)), timing(timing), reuse(r) {}
    ~Exchange() { release(); }

    const std::string& url() const { return target->redacted; }
    // Where in the pool a connection to `target` from `loop` waits: the
    // request takes one from there and the reply gives it back there.
    static detail::PoolPlace place_of(boost::asio::execution_context* loop, const std::optional<std::string>& proxied,
                                      const Target& target) {
        return {loop, proxied ? *proxied : target.pool_name};
    }
    detail::PoolPlace place() const { return place_of(loop, proxied_name, *target); }

    // Back to the pool after a complete reply that leaves the connection
    // open; closed otherwise.
    void release() {
        if (!conn) return;
        if (ended && reuse && parser.keep_alive() && conn->buffered().empty()) pool->give_back(place(), std::move(conn));
        conn.reset();
    }
    void fail(ClientError e) {
        failed = std::move(e);
        conn.reset();
    }
    std::string_view joined_pieces() {
        if (pieces.size() == 1) return pieces.front();
        joined.clear();
        for (auto p : pieces) joined.append(p);
        return joined;
    }
};

}  // namespace strell_core::http
