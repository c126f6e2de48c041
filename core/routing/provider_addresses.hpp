#pragma once
// The cloud providers' API base addresses: each a setting with a built-in
// default. The environment variable named in a row replaces the default when
// it is set and not empty (tests point the providers at loopback servers this
// way). These are outside parties' endpoints, kept here together so that a
// change of address is one line.

#include <array>
#include <string_view>

namespace strell_core::routing {

struct ProviderAddress {
    std::string_view provider_id;
    std::string_view setting;       // environment variable that overrides the default
    std::string_view default_base;  // no trailing "/"
};

inline constexpr std::array<ProviderAddress, 7> kProviderAddresses{{
    {"gemini", "TARNWICK_GEMINI_BASE", "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"anthropic", "TARNWICK_ANTHROPIC_BASE", "https://api.anthropic.com/v1"},
    {"openai", "TARNWICK_OPENAI_BASE", "https://api.openai.com/v1"},
    {"kimi", "TARNWICK_KIMI_BASE", "https://api.moonshot.ai/v1"},
    {"qwen", "TARNWICK_QWEN_BASE", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"},
    {"deepseek", "TARNWICK_DEEPSEEK_BASE", "https://api.deepseek.com/v1"},
    {"mistral", "TARNWICK_MISTRAL_BASE", "https://api.mistral.ai/v1"},
}};

}  // namespace strell_core::routing
