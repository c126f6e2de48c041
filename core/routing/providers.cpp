/*
 * Builds the constant provider table at compile time by joining each provider's traits with its
 * row in kProviderAddresses, then hands out references into it. The table has static storage, so
 * those pointers and spans stay valid throughout the program. base_url reads the environment on
 * each call, while ProviderBases reads it once per row at construction and later finds a base by
 * the row's place in the table.
 */
#include "core/routing/providers.hpp"

#include <array>

#include "core/platform/env.hpp"
#include "core/routing/provider_addresses.hpp"

namespace strell_core::routing {

namespace {

// An id without an address row gives an empty view, which the static_assert below turns into a
// build failure.
constexpr std::string_view base_setting_of(std::string_view id) {
    for (const ProviderAddress& a : kProviderAddresses)
        if (a.provider_id == id) return a.setting;
    return {};
}

constexpr std::string_view default_base_of(std::string_view id) {
    for (const ProviderAddress& a : kProviderAddresses)
        if (a.provider_id == id) return a.default_base;
    return {};
}

// The initializer is positional and must follow the member order of ProviderEntry; swapping two of
// the neighbouring bools would still compile.
constexpr ProviderEntry row(std::optional<ProviderHeader> header, std::optional<std::string_view> effort,
                            std::string_view id, std::string_view display, std::string_view key_var,
                            std::string_view max_tokens, bool anthropic, bool extra_content, bool stream_usage,
                            bool responses) {
    return ProviderEntry{header,        effort,       id,        display,         key_var,
                         max_tokens,    anthropic,    extra_content, stream_usage, responses,
                         base_setting_of(id), default_base_of(id)};
}

// A new provider needs a row here and one in kProviderAddresses, with both array sizes raised.
constexpr std::array<ProviderEntry, 7> kTable{{
    row(std::nullopt, "low", "gemini", "Google", "GEMINI_API_KEY", "max_tokens", false, true, true, false),
    row(ProviderHeader{"anthropic-version", "2023-06-01"}, std::nullopt, "anthropic", "Anthropic",
        "ANTHROPIC_API_KEY", "max_tokens", true, false, true, false),
    row(std::nullopt, std::nullopt, "openai", "OpenAI", "OPENAI_API_KEY", "max_completion_tokens", false, false, true,
        true),
    row(std::nullopt, std::nullopt, "kimi", "Kimi", "MOONSHOT_API_KEY", "max_tokens", false, false, true, false),
    row(std::nullopt, std::nullopt, "qwen", "Qwen", "DASHSCOPE_API_KEY", "max_tokens", false, false, true, false),
    row(std::nullopt, std::nullopt, "deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "max_tokens", false, false, true,
        false),
    row(std::nullopt, std::nullopt, "mistral", "Mistral", "MISTRAL_API_KEY", "max_tokens", false, false, false,
        false),
}};

static_assert([] {
    for (const ProviderEntry& e : kTable)
        if (e.base_setting.empty() || e.default_base.empty()) return false;
    return true;
}(), "every provider needs an address row");

}  // namespace

std::string ProviderEntry::base_url() const {
    if (auto set = platform::env_nonempty_text(base_setting)) {
        std::string base = std::move(*set);
        while (!base.empty() && base.back() == '/') base.pop_back();
        // A setting made only of slashes is empty by now and falls through to the default.
        if (!base.empty()) return base;
    }
    return std::string(default_base);
}

std::span<const ProviderEntry> provider_table() { return kTable; }

ProviderBases::ProviderBases() {
    bases_.reserve(kTable.size());
    // Bases are stored in table order, so index i in `bases_` belongs to kTable[i]; base_of
    // depends on that.
    for (const ProviderEntry& e : kTable) bases_.push_back(e.base_url());
}

// Compares addresses, so a copied row gives null even with a known id. The returned pointer is
// into this object and must not outlive it.
const std::string* ProviderBases::base_of(const ProviderEntry& provider) const {
    // A row is known by its place: rows are referenced, never copied.
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (&kTable[i] == &provider) return &bases_[i];
    return nullptr;
}

// Case matters: "openai" finds its row, "OpenAI" gives null, so callers must check the result.
const ProviderEntry* cloud_provider(std::string_view id) {
    for (const ProviderEntry& e : kTable)
        if (e.id.size() == id.size() && e.id == id) return &e;
    return nullptr;
}

}  // namespace strell_core::routing
