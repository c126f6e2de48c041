#pragma once
// Gateway and engine settings taken from the agent's environment. Every reader
// reads its variable afresh, so a change of the environment shows at the next
// call. No reader fails: a bad value falls back to the default with a warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::facts {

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

// The port the variable names (blanks around it allowed, one leading "+",
// 0 to 65535), else `default_port`. An unset or blank variable is silent; any
// other unusable value is warned about.
std::uint16_t port_from_env(std::string_view variable, std::uint16_t default_port);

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

}  // namespace strell_core::facts
