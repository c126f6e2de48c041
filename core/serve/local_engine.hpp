#pragma once
// What the gateway knows of this computer's language-model engine, as the
// agent last published it (GatewayContext::local_engine): the key the engine
// takes, the port it runs on, why it can't run, and each served model's
// planned context.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::serve {

struct LocalEngine {
    // The engine's port as routes name it (the configured one), and the port
    // llama-swap runs on: another when a program held the configured one; 0
    // until the engine has chosen.
    std::uint16_t configured_port = 0;
    std::uint16_t port = 0;
    // The key llama-swap and its llama-servers require of every request.
    std::string key;
    // Why the engine can't run (a program holds the port it is pinned to),
    // for the clients whose requests would go there.
    std::optional<std::string> port_notice;
    // Each served model's planned context in tokens, by the name requests use.
    std::map<std::string, std::uint32_t, std::less<>> context_of_alias;

    friend bool operator==(const LocalEngine&, const LocalEngine&) = default;

    // The port a request routed to `routed` goes to.
    std::uint16_t port_for(std::uint16_t routed) const noexcept {
        return routed == configured_port && port != 0 ? port : routed;
    }
    std::optional<std::uint32_t> planned_context(std::string_view alias) const {
        auto it = context_of_alias.find(alias);
        if (it == context_of_alias.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace strell_core::serve
