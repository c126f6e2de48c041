/*
 * Forms the web address under which other devices can reach this one, or gives none. With peer
 * serving on, the address comes from the caller's source or else from facts, is trimmed and is
 * joined with the port; if nothing is left, a warning is logged the first time.
 */
#include "core/daemon/serving.hpp"

#include <arpa/inet.h>

#include "core/facts.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace strell_core::daemon {

namespace {
std::atomic<bool> g_no_lan_address_warned{false};
}

bool reads_as_ipv6(std::string_view text) {
    // The copy supplies the closing null inet_pton needs, which a string_view needn't have.
    const std::string copy(text);
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, copy.c_str(), &parsed) == 1;
}

std::optional<std::string> lan_address_to_advertise(bool peer_serving, std::uint16_t port,
                                                    const LanAddressSource& address, std::atomic<bool>* warned) {
    if (!peer_serving) return std::nullopt;
    const std::optional<std::string> raw = address ? address() : facts::advertised_address();
    // Blanks around a set address are a typing slip, not part of it.
    const std::string_view found = raw ? text::trim_ascii_space(*raw) : std::string_view();
    if (!found.empty()) {
        const std::string p = std::to_string(port);
        // An IPv6 address contains colons itself, so brackets keep its last group apart from the
        // port.
        if (reads_as_ipv6(found)) return "http://[" + std::string(found) + "]:" + p;
        return "http://" + std::string(found) + ":" + p;
    }
    std::atomic<bool>& flag = warned ? *warned : g_no_lan_address_warned;
    // An exchange, so two misses at the same moment still warn once.
    if (!flag.exchange(true))
        LOG_WARN(kServingTarget,
                 "peer serving is on but no LAN address resolved to advertise; this device will not be routable as "
                 "a peer. Set TARNWICK_SERVE_ADVERTISE=<lan-ip>.");
    return std::nullopt;
}

}  // namespace strell_core::daemon
