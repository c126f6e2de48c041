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

#include "core/http/client.hpp"
#include "core/http/client_pool.hpp"
#include "core/http/client_timing.hpp"
#include "core/http/wire.hpp"

namespace strell_core::http {

namespace detail {

// Reads until the final reply's status and headers are in `p` (interim
// replies such as 100 Continue are passed over; 101 is refused); the error
// that ended the wait otherwise. A reply to HEAD has no body.
boost::asio::awaitable<std::optional<ClientError>> read_reply_head(Connection& c, ReplyParser& p, Timing& timing,
                                                                   const std::string& url, bool head_request);

}  // namespace detail

// One request's reply being read, and the connection it came on.
struct Reply::Exchange {
    std::shared_ptr<detail::ConnectionPool> pool;
    detail::PoolKey key;
    std::unique_ptr<detail::Connection> conn;
    detail::ReplyParser parser;
    detail::Timing timing;
    std::string url;
    bool reuse = true;
    bool ended = false;
    std::optional<ClientError> failed;
    std::vector<std::string_view> pieces;
    std::string joined;

    Exchange(std::shared_ptr<detail::ConnectionPool> p, detail::PoolKey k, std::unique_ptr<detail::Connection> c,
             detail::ReplyParser rp, detail::Timing t, std::string u, bool r)
        : pool(std::move(p)), key(std::move(k)), conn(std::move(c)), parser(std::move(rp)), timing(t),
          url(std::move(u)), reuse(r) {}
    ~Exchange() { release(); }

    // Back to the pool after a complete reply that leaves the connection
    // open; closed otherwise.
    void release() {
        if (!conn) return;
        if (ended && reuse && parser.keep_alive() && conn->buffered().empty()) pool->give_back(key, std::move(conn));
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
