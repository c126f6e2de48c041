#pragma once
// Gateway and engine settings taken from the agent's environment. Every reader
// reads its variable afresh, so a change of the environment shows at the next
// call. No reader fails: a bad value falls back to the default with a warning.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/network.hpp"

namespace strell_core::facts {

// Time limits a test of the whole program shrinks, so that it needn't wait
// for them in full: "name=milliseconds" pairs separated by commas, e.g.
// "trial_start_limit=1500,stop_patience=500". Each limit that reads it says
// which name it answers to.
inline constexpr std::string_view kTestTimingsVar = "TARNWICK_TEST_TIMINGS";
// The value given for `name`; none when it isn't given (or isn't a number).
std::optional<std::chrono::milliseconds> test_timing(std::string_view name);

inline constexpr std::string_view kServePortVar = "TARNWICK_SERVE_PORT";
inline constexpr std::uint16_t kDefaultServePort = 8100;
inline constexpr std::string_view kClaudeGatewayPortVar = "TARNWICK_CLAUDE_GATEWAY_PORT";
inline constexpr std::uint16_t kDefaultClaudeGatewayPort = 8120;
inline constexpr std::string_view kLlmBackendPortVar = "TARNWICK_LLM_BACKEND_PORT";
inline constexpr std::uint16_t kDefaultLlmBackendPort = 8150;
inline constexpr std::string_view kLlamaServerBasePortVar = "TARNWICK_LLAMA_SERVER_BASE_PORT";
inline constexpr std::uint16_t kDefaultLlamaServerBasePort = 8200;
inline constexpr std::string_view kSttBackendPortVar = "TARNWICK_STT_BACKEND_PORT";
inline constexpr std::uint16_t kDefaultSttBackendPort = 8003;

inline constexpr std::string_view kServeHostVar = "TARNWICK_SERVE_HOST";
inline constexpr std::string_view kDefaultServeHost = "127.0.0.1";
inline constexpr std::string_view kMaxRequestMibVar = "TARNWICK_MAX_REQUEST_MIB";
inline constexpr std::uint64_t kDefaultMaxRequestMib = 64;
inline constexpr std::string_view kCompactToolOutputVar = "TARNWICK_COMPACT_TOOL_OUTPUT";
inline constexpr std::string_view kServeAdvertiseVar = "TARNWICK_SERVE_ADVERTISE";
inline constexpr std::string_view kArtifactBaseVar = "TARNWICK_ARTIFACT_BASE";
// The artifact store's built-in address (a static file tree).
inline constexpr std::string_view kDefaultArtifactBase = "https://artifacts.tarnwick.com";

// The port the variable names (blanks around it allowed, one leading "+",
// 0 to 65535), else `default_port`. An unset or blank variable is silent; any
// other unusable value is warned about.
std::uint16_t port_from_env(std::string_view variable, std::uint16_t default_port);

// The ports this process's gateway listeners serve on: the one a listener
// took of its own, when another user's program held the configured one
// (every person's agent on a computer asks for the same ports), else the
// configured one (TARNWICK_SERVE_PORT, 8100; TARNWICK_CLAUDE_GATEWAY_PORT,
// 8120). Whatever names this agent's gateway (its status, the tools it
// points at it) names these.
std::uint16_t serve_port();
std::uint16_t claude_gateway_port();
// Sets the port a listener took of its own; none goes back to the
// configured one.
void set_own_serve_port(std::optional<std::uint16_t> port);
void set_own_claude_gateway_port(std::optional<std::uint16_t> port);

// whisper-server's port where a speech model's serving settings name none
// (or name 0): TARNWICK_STT_BACKEND_PORT, default 8003. A 0 there is warned
// about and the default used, so no upload is sent to port 0.
std::uint16_t stt_backend_port();
// A speech model's own port when it is set and not 0, else stt_backend_port().
std::uint16_t speech_port(std::optional<std::uint16_t> own);
// A decimal port (one leading "+" allowed, nothing around it), 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The port the variable names, read as port_from_env reads it; none when it
// is unset or doesn't read as a port. Silent.
std::optional<std::uint16_t> port_in_env(std::string_view variable);

// The host that serving commands name: TARNWICK_SERVE_HOST exactly as set when
// not empty, else 127.0.0.1.
std::string serve_host();

// The request body limit in bytes, from TARNWICK_MAX_REQUEST_MIB (MiB, default
// 64; saturates at the largest 64-bit value).
std::uint64_t max_request_bytes();

// Whether tool-output compaction of requests is on (TARNWICK_COMPACT_TOOL_OUTPUT).
bool compact_tool_output_enabled();

// True for 1, on, yes and true, in any ASCII case and with blanks around;
// false for anything else and for nothing.
bool env_flag_on(std::optional<std::string_view> value);

// How a service's base address is chosen, read afresh on every call: the
// variable's value when set, valid text and not empty, else `fallback`;
// either way without trailing "/", so callers append "/path" to it. Nothing
// else is trimmed or checked: blanks stay, and slashes alone become empty.
std::string base_url_from_env(std::string_view variable, std::string_view fallback);

// The LAN address this computer advertises for peer serving:
// TARNWICK_SERVE_ADVERTISE as set when not empty; else the outbound address
// towards 192.0.2.1 and then 1.1.1.1 (no datagram is sent) when it is not a
// loopback one; else the smallest private address of an interface that is
// not a loopback, bridge, tunnel or container one; else none.
std::optional<std::string> advertised_address();

// What advertised_address() looks at, for tests: the two probes in order and
// the interface listing.
struct AddressSources {
    std::optional<std::uint32_t> (*outbound)(std::string_view ip, std::uint16_t port) = platform::outbound_ipv4_towards;
    std::vector<platform::InterfaceAddress> (*interfaces)() = platform::interface_ipv4_addresses;
};
std::optional<std::string> advertised_address(const AddressSources& sources);

// False for interface names starting with lo, br-, cni, tun, tap, veth,
// utun, virbr, vmnet or docker.
bool interface_name_allowed(std::string_view name);
// The IPv4 addresses of the allowed interfaces.
std::vector<std::uint32_t> lan_ipv4_candidates(const std::vector<platform::InterfaceAddress>& interfaces);
// Only 10/8, 172.16/12 and 192.168/16.
std::vector<std::uint32_t> private_ipv4_only(std::vector<std::uint32_t> addresses);

}  // namespace strell_core::facts
