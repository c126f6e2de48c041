/*
 * Implements closing and aborting for both kinds of connection through the virtual socket(), and
 * supplies the plain TCP kind.
 */
#include "tests/support/stand_in_io.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace strell_test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

void Io::close() {
    boost::system::error_code ec;
    socket().close(ec);
}

void Io::reset() {
    boost::system::error_code ec;
    // Lingering for zero seconds makes the close drop unsent data and send RST, so it must be set
    // before closing.
    socket().set_option(asio::socket_base::linger(true, 0), ec);
    socket().close(ec);
}

namespace {

class PlainIo final : public StreamIo<tcp::socket> {
public:
    explicit PlainIo(tcp::socket s) : StreamIo(std::move(s)) {}
    // Completes at once with success, so callers can await start() on either kind.
    asio::awaitable<boost::system::error_code> start() override { co_return boost::system::error_code(); }
    tcp::socket& socket() override { return s_; }
};

}  // namespace

std::unique_ptr<Io> plain_io(tcp::socket s) { return std::make_unique<PlainIo>(std::move(s)); }

}  // namespace strell_test_support
