/*
 * Settles which loopback port llama-swap gets and keeps the result for other threads to read.
 * EnginePort::pick starts from the configured port and tries to bind it; if that fails, it gives
 * up when the variable pins the port, else takes a free one. The chosen port is an atomic and the
 * notice sits behind a mutex, so a reader can see one updated before the other. Until a pick
 * succeeds, current() answers from the configuration alone.
 */
#include "core/engines/llm/backend.hpp"

#include "core/log/log.hpp"
#include "core/platform/network.hpp"

namespace strell_core::engines::llm {

namespace {

constexpr const char* kBackendTarget = "strell_core::engines::llm::backend";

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
    // A value of 0 doesn't count as pinned, so pick may still move to another port.
    return port && *port != 0;
}

Expected<void, std::string> check_port_free(std::uint16_t port, std::string_view program) {
    if (platform::bind_loopback_once(port)) return {};
    return unexpected(std::string(program) + " port " + std::to_string(port) + " is already in use by another process");
}

Expected<std::uint16_t, std::string> EnginePort::pick(const EnginePortSettings& settings) {
    const std::uint16_t configured = configured_engine_port(settings);
    const bool pinned = backend_port_pinned();
    if (check_port_free(configured, "llama-swap")) {
        chosen_.store(configured);
        set_notice(std::nullopt);
        return configured;
    }
    // chosen_ is left alone on this path, so current() goes on giving the port of an earlier
    // successful pick, if there was one.
    if (pinned) {
        std::string message = "another program is using port " + std::to_string(configured) +
                              ", which TARNWICK_LLM_BACKEND_PORT sets for Strell's model engine";
        set_notice(message);
        return unexpected(std::move(message));
    }
    // Binding port 0 lets the system select the port: with 8150 held and no pin, this might give
    // 49731, which current() then returns.
    auto other = platform::bind_loopback_once(0);
    if (!other) return unexpected("no free port for Strell's model engine: " + other.error().message());
    LOG_WARN(kBackendTarget, "another program is using the model engine's port; Strell's runs on another",
             {"port", static_cast<unsigned>(configured)}, {"using", static_cast<unsigned>(*other)});
    chosen_.store(*other);
    set_notice(std::nullopt);
    return *other;
}

std::uint16_t routed_engine_port(const EnginePortSettings& settings) {
    const auto set = facts::port_in_env(facts::kLlmBackendPortVar);
    return set && *set != 0 ? *set : settings.default_port;
}

std::uint16_t EnginePort::current(const EnginePortSettings& settings) const {
    const std::uint16_t port = chosen();
    return port != 0 ? port : routed_engine_port(settings);
}

void EnginePort::set_notice(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    notice_.swap(text);
}  // the old text goes with `text`, after the lock is released

std::optional<std::string> EnginePort::notice() const {
    std::lock_guard lk(mu_);
    // The copy is made under the lock, so a later set_notice can't change the caller's text.
    return notice_;
}

}  // namespace strell_core::engines::llm
