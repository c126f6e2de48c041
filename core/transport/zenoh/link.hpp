#pragma once
// One connection to a router, carrying whole batches. tcp/ and tls/ frame each
// batch with a u16 little-endian length; ws/ sends one binary message per
// batch. Every operation runs on the executor the link was made with; at most
// one send and one receive may be under way at a time, and close() (also from
// that executor) ends both.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

#include "core/base/result.hpp"
#include "core/transport/zenoh/codec.hpp"

namespace strell_core::transport::zenoh {

struct Endpoint {
    std::string protocol;  // "tcp", "tls", "ws", ...
    std::string host;      // without brackets for IPv6
    std::string port;
    std::string text;      // as configured
};

// "proto/host:port" (IPv6 as "[addr]:port"); anything after '?' or '#' is
// endpoint metadata and is ignored here.
Expected<Endpoint, std::string> parse_endpoint(std::string_view text);

struct LinkOptions {
    // PEM file of the certificate authorities that tls/ trusts; empty means
    // the system trust store.
    std::string tls_root_ca_file;
};

class Link {
public:
    virtual ~Link() = default;
    virtual boost::asio::awaitable<boost::system::error_code> send(std::span<const std::uint8_t> batch) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> receive(Bytes& batch) = 0;
    virtual void close() = 0;
};

using LinkResult = Expected<std::unique_ptr<Link>, std::string>;

// Connects to the endpoint; "unsupported link: ..." for protocols this build
// does not speak (udp/, quic/ and anything unknown).
boost::asio::awaitable<LinkResult> connect_link(boost::asio::any_io_executor ex, Endpoint ep, LinkOptions options);

// The per-protocol halves, one source file each.
boost::asio::awaitable<LinkResult> connect_tcp(boost::asio::any_io_executor ex, Endpoint ep);
boost::asio::awaitable<LinkResult> connect_tls(boost::asio::any_io_executor ex, Endpoint ep, LinkOptions options);
boost::asio::awaitable<LinkResult> connect_ws(boost::asio::any_io_executor ex, Endpoint ep);

}  // namespace strell_core::transport::zenoh
