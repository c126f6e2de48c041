#pragma once
// Reads and writes of the client's connections, written once for the plain
// and the TLS stream: a read of what is there, and a write of a few separate
// pieces (head, body, chunk framing) in as few system calls as possible.
// Used only inside core/http.

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/http/connection.hpp"

namespace strell_core::http::detail {

template <class Stream>
boost::asio::awaitable<IoResult> read_some_from(Stream& s, char* data, std::size_t size) {
    namespace asio = boost::asio;
    IoResult r;
    r.bytes = co_await s.async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
}

template <class Stream>
boost::asio::awaitable<IoResult> write_pieces(Stream& s, std::span<const std::string_view> pieces) {
    namespace asio = boost::asio;
    IoResult r;
    std::array<asio::const_buffer, 4> group;
    while (!pieces.empty()) {
        std::size_t n = std::min(pieces.size(), group.size());
        for (std::size_t i = 0; i < n; ++i) group[i] = asio::buffer(pieces[i]);
        r.bytes += co_await asio::async_write(s, std::span<const asio::const_buffer>(group.data(), n),
                                              asio::redirect_error(asio::use_awaitable, r.ec));
        if (r.ec) break;
        pieces = pieces.subspan(n);
    }
    co_return r;
}

}  // namespace strell_core::http::detail
