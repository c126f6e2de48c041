/*
 * Decides which port each of the two listeners binds and tells the rest of the process through
 * facts. A choice starts from who listens on the configured port; only when that is another user
 * does it turn to the kept file, then to a port from the system. Settling runs the choice for both
 * listeners in turn, the second reading back what the first wrote. The status text keeps no state
 * of its own: it compares configured ports with those facts reports.
 */
#include "core/daemon/gateway_ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/daemon/agent.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/platform/socket_owner.hpp"
#include "core/settings/facts.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::daemon {

namespace {

struct OwnPorts {
    std::optional<std::uint16_t> serving_proxy;
    std::optional<std::uint16_t> claude_gateway;
};

}  // namespace
}  // namespace strell_core::daemon

namespace strell_core::json {
template <>
struct Record<daemon::OwnPorts> {
    using T = daemon::OwnPorts;
    static constexpr std::string_view name = "OwnPorts";
    // A listener without a port of its own leaves its key out of the file, so an absent key and
    // none mean the same.
    static constexpr auto members = std::make_tuple(opt("serving_proxy", &T::serving_proxy).omit_none(),
                                                    opt("claude_gateway", &T::claude_gateway).omit_none());
};
}  // namespace strell_core::json

namespace strell_core::daemon {

namespace {

// Gives a reference into ports, so a port set through it is part of what is later written to the
// file.
std::optional<std::uint16_t>& slot_of(OwnPorts& ports, GatewayListener listener) {
    return listener == GatewayListener::serving_proxy ? ports.serving_proxy : ports.claude_gateway;
}

void publish_own_port(GatewayListener listener, std::optional<std::uint16_t> port) {
    if (listener == GatewayListener::serving_proxy) facts::set_own_serve_port(port);
    else facts::set_own_claude_gateway_port(port);
}

// A port of loopback that nothing holds now, as the system hands one out.
std::optional<std::uint16_t> free_port() {
    // The port in `at` stays 0, which makes bind pick a free one; getsockname then reads back
    // which. The socket is closed before returning because the listener has to bind that number
    // itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0)
        port = ntohs(at.sin_port);
    ::close(fd);
    return port;
}

std::uint16_t configured_port(GatewayListener listener) {
    return listener == GatewayListener::serving_proxy
               ? facts::port_from_env(facts::kServePortVar, facts::kDefaultServePort)
               : facts::port_from_env(facts::kClaudeGatewayPortVar, facts::kDefaultClaudeGatewayPort);
}

std::uint16_t port_in_use(GatewayListener listener) {
    return listener == GatewayListener::serving_proxy ? facts::serve_port() : facts::claude_gateway_port();
}

}  // namespace

std::filesystem::path own_ports_file(const std::filesystem::path& root) {
    return paths::state_dir(root) / "gateway-ports.json";
}

std::uint16_t choose_listener_port(const std::filesystem::path& root, GatewayListener listener,
                                   std::uint16_t configured) {
    // A configured port of 0 names no particular port, so nobody is looked up and 0 is returned as
    // it is.
    const auto holder = configured != 0 ? platform::listening_port_owner(configured) : std::nullopt;
    if (!holder || *holder == platform::own_user()) {
        // Clears an own port published earlier, so that facts goes back to the configured one.
        publish_own_port(listener, std::nullopt);
        return configured;
    }
    const std::filesystem::path file = own_ports_file(root);
    // With the file missing or unreadable both slots stay none, and the choice goes on as if no
    // port had ever been taken.
    OwnPorts kept;
    if (auto text = fsutil::read_whole_file(file))
        if (auto read = json::read_text<OwnPorts>(*text)) kept = std::move(*read);
    std::optional<std::uint16_t>& own = slot_of(kept, listener);
    // The port taken before stays this agent's while nobody else listens on
    // it: the tools connected then still point there.
    if (own) {
        const auto other = platform::listening_port_owner(*own);
        // A kept port equal to the configured one is dropped too: this point is reached only when
        // another user holds that port.
        if (*own == configured || (other && *other != platform::own_user())) own.reset();
    }
    if (!own) {
        // Never the other listener's: both may be taken of their own.
        const GatewayListener other_listener = listener == GatewayListener::serving_proxy
                                                   ? GatewayListener::claude_gateway
                                                   : GatewayListener::serving_proxy;
        const std::optional<std::uint16_t> others = slot_of(kept, other_listener);
        // A fresh port is asked for at most three times. If the other listener has 40001 and the
        // system hands out 40001, the loop asks again; 40002 ends it. Both the kept port and the
        // one in use are compared, as the other listener may be on its configured port, which the
        // file doesn't hold.
        for (int tries = 0; tries < 3 && (!own || own == others || own == port_in_use(other_listener)); ++tries)
            own = free_port();
        if (!own) return configured;
        // Writes the whole record, so the other listener's kept port survives. A failed write
        // costs only the next start its memory; this run still serves on the port.
        if (auto ec = fsutil::write_file_creating_dirs(file, json::write_compact(kept)))
            LOG_WARN(kDaemonTarget, "own gateway port not kept for the next start", {"error", ec.message()});
    }
    const char* name = listener == GatewayListener::serving_proxy ? "serving proxy" : "Claude gateway";
    LOG_WARN(kDaemonTarget, "gateway port held by another user; serving on a port of this agent's own",
             {"listener", name}, {"port", static_cast<unsigned>(configured)}, {"user", static_cast<unsigned>(*holder)},
             {"own_port", static_cast<unsigned>(*own)});
    publish_own_port(listener, own);
    return *own;
}

void settle_listener_ports(const std::filesystem::path& root) {
    for (const GatewayListener listener : {GatewayListener::serving_proxy, GatewayListener::claude_gateway})
        (void)choose_listener_port(root, listener, configured_port(listener));
}

std::optional<std::string> own_port_condition() {
    std::string text;
    for (const GatewayListener listener : {GatewayListener::serving_proxy, GatewayListener::claude_gateway}) {
        const std::uint16_t configured = configured_port(listener), own = port_in_use(listener);
        // Differing numbers are the only sign of an own port. With 8100 configured and 40001 in
        // use the text is "serving on port 40001: port 8100 is another user's"; a second
        // listener's note follows after "; ".
        if (own == configured) continue;
        if (!text.empty()) text += "; ";
        text += listener == GatewayListener::serving_proxy ? "serving" : "the Claude gateway serves";
        text += " on port " + std::to_string(own) + ": port " + std::to_string(configured) + " is another user's";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace strell_core::daemon
