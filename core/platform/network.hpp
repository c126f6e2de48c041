#pragma once
// The computer's network interfaces, as far as advertising a LAN address
// needs them.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/result.hpp"

namespace strell_core::platform {

struct InterfaceAddress {
    std::string interface;  // its name, e.g. "eth0"
    std::uint32_t ipv4 = 0;  // host byte order
};

// Every IPv4 address of every interface.
std::vector<InterfaceAddress> interface_ipv4_addresses();

// The local IPv4 address the system would send from to reach ip:port: a UDP
// socket bound to 0.0.0.0:0 is connected (no datagram goes out) and its local
// address read. None when any step fails or the address is not IPv4.
std::optional<std::uint32_t> outbound_ipv4_towards(std::string_view ip, std::uint16_t port);

// Binds a TCP socket on 127.0.0.1 at `port` (0: a port the system chooses)
// and closes it at once: the port it got, or why it could not. Address reuse
// is on, as servers have it, so connections lingering after a close don't
// count as a holder.
Expected<std::uint16_t, std::error_code> bind_loopback_once(std::uint16_t port);

// Sends what a connected socket takes of `pieces` at once, in order, without
// waiting for room: the bytes taken, 0 when it has no room now; none when the
// connection broke. At most four pieces go in one call.
std::optional<std::size_t> send_without_waiting(int socket, std::span<const std::string_view> pieces) noexcept;

// Asks the kernel to count, with each receive on the connected TCP socket,
// what is left to read, the end of the stream counting as something left.
// Without it no receive tells that it emptied the socket.
void count_unread_after_receives(int socket) noexcept;

// What a receive that did not wait got.
struct ReceivedNow {
    std::size_t bytes = 0;  // 0 without an error: the end of the stream
    int error = 0;          // the system's code; EAGAIN: nothing there yet
    bool emptied = false;   // nothing was left after it, by the kernel's count
};

// Receives at most `size` bytes of what the socket holds now, without
// waiting; with `peek`, leaves them there (a peek never empties the socket).
ReceivedNow receive_without_waiting(int socket, void* data, std::size_t size, bool peek) noexcept;

// For a connected TCP socket whose peer is on this computer (a loopback
// address): whether a process still holds the peer's end, asked of the
// kernel's socket tables, so that nothing is sent to find out. True while it
// is open, if only for reading (a half-close); false once it was closed or is
// gone. None when the peer is elsewhere or the system doesn't say.
std::optional<bool> local_peer_holds_its_end(int socket) noexcept;

// Dotted decimal text of an IPv4 address in host byte order.
std::string ipv4_text(std::uint32_t ipv4);

}  // namespace strell_core::platform
