/*
 * Sends and receives one length-prefixed batch per call over an Asio stream, with write_framed and
 * read_framed as mirror images. Failures come back as an error_code rather than an exception.
 * Nothing is kept between calls, so two writes, or two reads, on one stream must not overlap or
 * their bytes would mix.
 */
#pragma once
// Batches on a byte stream (tcp/, tls/): a u16 little-endian length, then the
// batch. Shared by the stream links; include only from their sources.

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "core/transport/zenoh/codec.hpp"

namespace strell_core::transport::zenoh {

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_framed(Stream& s, std::span<const std::uint8_t> batch) {
    // Refused before a byte is sent, so the peer's framing stays in step.
    if (batch.size() > 0xffff) co_return boost::asio::error::message_size;
    // Low byte first: 300 (0x012c) goes out as 2c 01.
    std::array<std::uint8_t, 2> len = {static_cast<std::uint8_t>(batch.size() & 0xff),
                                       static_cast<std::uint8_t>(batch.size() >> 8)};
    std::array<boost::asio::const_buffer, 2> bufs = {boost::asio::buffer(len),
                                                     boost::asio::buffer(batch.data(), batch.size())};
    boost::system::error_code ec;
    co_await boost::asio::async_write(s, bufs, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_framed(Stream& s, Bytes& batch) {
    std::array<std::uint8_t, 2> len{};
    boost::system::error_code ec;
    co_await boost::asio::async_read(s, boost::asio::buffer(len),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
    std::size_t n = len[0] | (static_cast<std::size_t>(len[1]) << 8);
    // A length of 0 leaves an empty batch, and the read below then completes at once. After a
    // failed read the batch already has its new size but not all its bytes.
    batch.resize(n);
    co_await boost::asio::async_read(s, boost::asio::buffer(batch),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_return boost::system::error_code{};
}

}  // namespace strell_core::transport::zenoh
