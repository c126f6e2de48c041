#pragma once
// The cloud providers the agent can send requests to: one constant row per
// provider, compiled in. Routing policies, the own route, breaker keys and
// analytics name a provider by its `id`; everything that talks to a provider
// reads its row. Rows are referenced, never copied.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strell_core::routing {

struct ProviderHeader {
    std::string_view name;
    std::string_view value;
};

struct ProviderEntry {
    // Sent with every request to the provider (after `authorization` on the
    // chat-completions path, beside `x-api-key` on the native Anthropic path
    // unless the client already sent it).
    std::optional<ProviderHeader> extra_header;
    // Reasoning effort used when a request switches thinking off; only
    // providers that have one get `reasoning_effort` from the translations.
    std::optional<std::string_view> default_effort;
    std::string_view id;
    std::string_view display_name;
    std::string_view key_var;          // environment variable that may hold the API key
    std::string_view max_token_field;  // output-token limit member of its chat-completions API
    bool native_anthropic = false;     // serves /messages itself (key in x-api-key)
    bool extra_content = false;        // tool calls carry `extra_content` that must come back
    bool stream_usage = false;         // takes stream_options.include_usage
    bool native_responses = false;     // serves /responses itself
    std::string_view base_setting;     // variable that overrides the base address
    std::string_view default_base;

    // The API base address: the override setting when it is set and not
    // empty (trailing "/" removed), else the built-in default. Read afresh on
    // every call.
    std::string base_url() const;
};

// All seven rows, in table order.
std::span<const ProviderEntry> provider_table();

// The row whose id is exactly `id` (byte for byte); nothing for any other
// text, the empty text included.
const ProviderEntry* cloud_provider(std::string_view id);

// Every row's base_url() as it reads when this is made, so a gateway that
// keeps one pays no environment read per request.
class ProviderBases {
public:
    ProviderBases();
    // The row's base as read then; none for a row outside the table.
    const std::string* base_of(const ProviderEntry& provider) const;

private:
    std::vector<std::string> bases_;
};

}  // namespace strell_core::routing
