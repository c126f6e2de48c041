#pragma once
// The base address this device advertises to its organisation's other
// devices while it serves them: its LAN address and the gateway port.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::daemon {

inline constexpr std::string_view kServingTarget = "strell_core::daemon::serving";

// Where the LAN address comes from; facts::advertised_address by default.
using LanAddressSource = std::function<std::optional<std::string>()>;

// "http://{address}:{port}", an IPv6 address in brackets; none while peer
// serving is off. With peer serving on and no address found, warns once per
// `warned` flag (the process's own by default), then stays silent. Blocking:
// finding the address may probe the network configuration.
std::optional<std::string> lan_address_to_advertise(bool peer_serving, std::uint16_t port,
                                                    const LanAddressSource& address = {},
                                                    std::atomic<bool>* warned = nullptr);

// The text is an IPv6 address as a whole (no brackets, port or zone suffix).
bool reads_as_ipv6(std::string_view text);

}  // namespace strell_core::daemon
