#include "core/engines/llm/backend.hpp"

#include <atomic>
#include <mutex>

#include "core/log/log.hpp"
#include "core/platform/network.hpp"

namespace strell_core::engines::llm {

namespace {

constexpr const char* kBackendTarget = "strell_core::engines::llm::backend";

std::atomic<std::uint16_t> chosen_port{0};

struct Notice {
    std::mutex mu;
    std::optional<std::string> text;
};

Notice& notice() {
    static Notice n;
    return n;
}

}  // namespace

std::uint16_t configured_engine_port(const EnginePortSettings& settings) {
    const std::uint16_t port = facts::port_from_env(facts::kLlmBackendPortVar, settings.default_port);
    if (port != 0) return port;
    // 0 would let llama-swap bind anywhere while the agent looks for it on
    // "no port": it is no choice of port at all.
    LOG_WARN(kBackendTarget, "invalid port override, using default", {"value", "0"},
             {"default", static_cast<unsigned>(settings.default_port)});
    return settings.default_port;
}

bool backend_port_pinned() {
    const auto port = facts::port_in_env(facts::kLlmBackendPortVar);
    return port && *port != 0;
}

Expected<void, std::string> check_port_free(std::uint16_t port, std::string_view program) {
    if (platform::bind_loopback_once(port)) return {};
    return unexpected(std::string(program) + " port " + std::to_string(port) + " is already in use by another process");
}

Expected<std::uint16_t, std::string> pick_backend_port(const EnginePortSettings& settings) {
    const std::uint16_t configured = configured_engine_port(settings);
    const bool pinned = backend_port_pinned();
    if (check_port_free(configured, "llama-swap")) {
        chosen_port.store(configured);
        set_engine_port_notice(std::nullopt);
        return configured;
    }
    if (pinned) {
        std::string message = "another program is using port " + std::to_string(configured) +
                              ", which TARNWICK_LLM_BACKEND_PORT sets for Strell's model engine";
        set_engine_port_notice(message);
        return unexpected(std::move(message));
    }
    auto other = platform::bind_loopback_once(0);
    if (!other) return unexpected("no free port for Strell's model engine: " + other.error().message());
    LOG_WARN(kBackendTarget, "another program is using the model engine's port; Strell's runs on another",
             {"port", static_cast<unsigned>(configured)}, {"using", static_cast<unsigned>(*other)});
    chosen_port.store(*other);
    set_engine_port_notice(std::nullopt);
    return *other;
}

std::uint16_t chosen_engine_port() { return chosen_port.load(); }

std::uint16_t routed_engine_port(const EnginePortSettings& settings) {
    const auto set = facts::port_in_env(facts::kLlmBackendPortVar);
    return set && *set != 0 ? *set : settings.default_port;
}

std::uint16_t current_engine_port(const EnginePortSettings& settings) {
    const std::uint16_t chosen = chosen_engine_port();
    return chosen != 0 ? chosen : routed_engine_port(settings);
}

void set_engine_port_notice(std::optional<std::string> text) {
    std::lock_guard lk(notice().mu);
    notice().text.swap(text);
}  // the old text goes with `text`, after the lock is released

std::optional<std::string> engine_port_notice() {
    std::lock_guard lk(notice().mu);
    return notice().text;
}

}  // namespace strell_core::engines::llm
