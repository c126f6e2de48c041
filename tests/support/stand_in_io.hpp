#pragma once
// The stand-ins' connections, plain or TLS, behind one small interface so
// that the server code is written once and TLS stays in its own file.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace strell_test_support {

struct Rw {
    std::size_t n = 0;
    boost::system::error_code ec;
};

class Io {
public:
    virtual ~Io() = default;
    // The TLS handshake; nothing for a plain connection.
    virtual boost::asio::awaitable<boost::system::error_code> start() = 0;
    virtual boost::asio::awaitable<Rw> read(char* data, std::size_t size) = 0;
    virtual boost::asio::awaitable<Rw> write(std::string_view bytes) = 0;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    void close();
    // An abort: RST instead of FIN.
    void reset();
};

// The reads and writes, the same over a plain socket or a TLS stream.
template <class Stream>
class StreamIo : public Io {
public:
    template <class... Args>
    explicit StreamIo(Args&&... args) : s_(std::forward<Args>(args)...) {}
    boost::asio::awaitable<Rw> read(char* data, std::size_t size) override {
        namespace asio = boost::asio;
        Rw r;
        r.n = co_await s_.async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, r.ec));
        co_return r;
    }
    boost::asio::awaitable<Rw> write(std::string_view bytes) override {
        namespace asio = boost::asio;
        Rw r;
        r.n = co_await asio::async_write(s_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, r.ec));
        co_return r;
    }

protected:
    Stream s_;
};

std::unique_ptr<Io> plain_io(boost::asio::ip::tcp::socket s);

// A server's certificate and key, loaded once.
class TlsServerContext {
public:
    TlsServerContext(const std::string& cert_file, const std::string& key_file);
    ~TlsServerContext();
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Io> tls_io(boost::asio::ip::tcp::socket s, TlsServerContext& ctx);

}  // namespace strell_test_support
