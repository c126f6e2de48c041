#pragma once
// What the language-model engine shares process-wide with the gateway: the
// engine key that llama-swap and its llama-servers require, and the planned
// context of each served model.
//
// The key is made once per process from the system's random generator and
// kept only in memory and in llama-swap's environment (TARNWICK_ENGINE_KEY,
// which the configuration file names instead of the value).

#include <cstdint>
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

// Replaces the published contexts: pipeline id to planned context, with each
// pipeline's serving alias for lookups by the name a request uses.
void publish_contexts(const std::map<std::string, std::uint32_t>& contexts,
                      const std::map<std::string, std::string>& aliases = {});
std::optional<std::uint32_t> published_context(std::string_view pipeline_id);
std::optional<std::uint32_t> published_context_of_alias(std::string_view alias);

}  // namespace strell_core::engines::llm
