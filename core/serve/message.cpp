/*
 * Looks up and replaces headers by name, splits and prints peer addresses, and cuts the path out
 * of a request target. The lookups rest on one first-match search, so a repeated header is read
 * and replaced at its first occurrence. Results of lookups and of the path point into the object
 * they came from and must not outlive a change to it.
 */
#include "core/serve/message.hpp"

#include <arpa/inet.h>

namespace strell_core::serve {

bool same_name(std::string_view a, std::string_view b) noexcept { return text::iequals_ascii(a, b); }

const std::string* HeaderList::first(std::string_view name) const noexcept {
    for (const Header& h : items_)
        if (same_name(h.name, name)) return &h.value;
    return nullptr;
}

std::optional<std::string_view> HeaderList::text(std::string_view name) const noexcept {
    const std::string* v = first(name);
    if (!v || !is_header_text(*v)) return std::nullopt;
    return std::string_view(*v);
}

void HeaderList::set(std::string_view name, std::string value) {
    for (Header& h : items_) {
        if (same_name(h.name, name)) {
            // Later headers of the same name stay as they are.
            h.value = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::string(name), std::move(value));
}

PeerAddress PeerAddress::ipv4(std::uint32_t host_order, std::uint16_t port) {
    PeerAddress p;
    // The highest byte goes first: 0x7F000001 gives 127, 0, 0, 1, and the other twelve bytes stay
    // zero.
    p.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
    p.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
    p.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
    p.bytes[3] = static_cast<std::uint8_t>(host_order);
    p.port = port;
    return p;
}

bool PeerAddress::is_loopback() const noexcept {
    if (!v6) return bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (bytes[i] != 0) return false;
    return bytes[15] == 1;
}

std::string PeerAddress::to_string() const {
    // Sized for the longest IPv6 text, which leaves room for IPv4 too.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return v6 ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
}

std::string_view Request::path() const noexcept {
    std::string_view t = target;
    if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
    return t.empty() ? std::string_view("/") : t;
}

}  // namespace strell_core::serve
