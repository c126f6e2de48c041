#pragma once
// The ports this agent's two listeners take. Each person on a computer runs
// an agent of their own, and every agent asks for the same ports (8100 for
// the serving proxy, 8120 for the Claude gateway). A configured port that a
// program of another user listens on is not this agent's to serve on: its
// listener takes a port of its own instead (the one it took before, kept in
// state/gateway-ports.json, else one the system hands out), says so in the
// log, and facts::serve_port() and facts::claude_gateway_port() give that
// port to everything that names this agent's gateway: the status, and with
// it `tarnwick connect` and the tools it points here. A port that a program
// of this agent's own user holds is no other person's: the listener keeps to
// it and fails to bind, as before.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace strell_core::daemon {

enum class GatewayListener { serving_proxy, claude_gateway };

// state/gateway-ports.json.
std::filesystem::path own_ports_file(const std::filesystem::path& root);

// The port the listener binds: `configured`, unless a program of another
// user listens on it; then the listener's own port, which is published
// (facts::set_own_serve_port or set_own_claude_gateway_port) and kept for the
// next start. Published as none when the configured port is this agent's to
// take. Blocks briefly (a question to the kernel, a small file): call it on
// the blocking pool.
std::uint16_t choose_listener_port(const std::filesystem::path& root, GatewayListener listener,
                                   std::uint16_t configured);

// Both listeners' ports, as the agent's start settles them before anything
// names them: the Claude gateway's too, which the tools are pointed at
// before it listens.
void settle_listener_ports(const std::filesystem::path& root);

// The status's note of a listener that serves on its own port: "serving on
// port {own}: port {configured} is another user's"; none while the
// listeners serve on the configured ports.
std::optional<std::string> own_port_condition();

}  // namespace strell_core::daemon
