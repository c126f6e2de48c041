#pragma once
// What the language-model engine shares with the gateway: the engine key that
// llama-swap and its llama-servers require, made once for the process, and
// the facts the engine tells as they change.
//
// The key is made once per process from the system's random generator and
// kept only in memory and in llama-swap's environment (TARNWICK_ENGINE_KEY,
// which the configuration file names instead of the value).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"

namespace strell_core::engines::llm {

inline constexpr std::string_view kEngineKeyVar = "TARNWICK_ENGINE_KEY";

// 64 lower-case hexadecimal digits; the same for every caller of one process.
const std::string& engine_key();

// The request with "Authorization: Bearer <engine key>" in place of any
// Authorization it had.
http::Request with_engine_key(http::Request request);

// What the engine tells the agent whenever it changes, for the gateway to
// follow: the port routes name and the one llama-swap runs on (0 before the
// first choice), why it can't run, and each served model's planned context
// by its serving alias.
struct EngineFacts {
    std::uint16_t configured_port = 0;
    std::uint16_t port = 0;
    std::optional<std::string> port_notice;
    std::map<std::string, std::uint32_t> context_of_alias;
};
using EngineFactsSink = std::function<void(EngineFacts)>;

}  // namespace strell_core::engines::llm
