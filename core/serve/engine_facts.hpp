#pragma once
// What the gateway needs to know of this computer's language-model engine,
// kept process-wide by the engine side and read by the route executor: why
// the engine cannot run (none while it can), the port it really listens on
// when another program holds the configured one, the context size of each
// served model, and the key the engine requires.
//
// Each is behind its own small lock, held for one read or write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::serve {

inline constexpr std::string_view kEngineKeyVar = "TARNWICK_ENGINE_KEY";

// Why the engine can't run, or none.
std::optional<std::string> engine_port_notice();
void set_engine_port_notice(std::optional<std::string> note);

// The port the engine listens on in place of the configured one; 0 while none is recorded.
std::uint16_t engine_actual_port();
void set_engine_actual_port(std::uint16_t port);

// The context size in tokens the engine started the model with, or none.
std::optional<std::uint32_t> local_context_size(std::string_view model);
void set_local_context_size(std::string_view model, std::optional<std::uint32_t> tokens);

// The engine's key from TARNWICK_ENGINE_KEY (read on every call); none when unset or empty.
std::optional<std::string> engine_key();

// The port to reach the engine on for a destination port: the recorded
// actual port when `port` is the configured engine port
// (TARNWICK_LLM_BACKEND_PORT, 8150) and one is recorded, else `port`.
std::uint16_t engine_port_for(std::uint16_t port);

}  // namespace strell_core::serve
