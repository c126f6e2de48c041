#pragma once
// The reply side of HTTP/1.1 on the wire: a parser fed with the bytes as they
// arrive, handing out the body's pieces (length-delimited, chunked or up to
// the end of the connection) as views into those bytes. Used only inside
// core/http; Beast stays in wire.cpp.

#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"

namespace strell_core::http::detail {

// The body's pieces one put gives: most puts give one or two, held in place.
using ReplyPieces = boost::container::small_vector<std::string_view, 4>;

class ReplyParser {
public:
    explicit ReplyParser(std::uint32_t header_limit);
    ~ReplyParser();
    ReplyParser(ReplyParser&&) noexcept;
    ReplyParser& operator=(ReplyParser&&) noexcept;

    // Starts over for the next reply on the connection (after a 1xx).
    void reset();
    // The reply has no body whatever its headers say (a reply to HEAD).
    void skip_body();

    // Takes bytes; returns how many it used. Before the header is complete it
    // stops at the header's end; after that it takes body bytes and appends
    // the pieces of body data to `pieces` (views into `bytes`). A malformed
    // reply sets `ec`; bytes that are merely not enough are not an error.
    std::size_t put(std::string_view bytes, ReplyPieces& pieces, boost::system::error_code& ec);
    // The connection ended; completes a body that runs to that end.
    void put_eof(boost::system::error_code& ec);

    bool header_done() const;
    bool done() const;
    // The body runs to the end of the connection.
    bool needs_eof() const;
    bool keep_alive() const;
    // Status, reason, headers, length and chunking, once the header is done.
    ReplyHead& head();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace strell_core::http::detail
