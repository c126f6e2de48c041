#pragma once
// The loopback port llama-swap listens on. Its configured value is
// TARNWICK_LLM_BACKEND_PORT (default 8150); when another program holds it and
// the variable doesn't pin it, llama-swap runs on a free port instead, and
// everything that would use the configured port uses the chosen one (the
// gateway through the engine's facts). When a pinned port is held the engine
// doesn't start, and the engine-port notice says why, for the gateway to tell
// clients.
//
// The chosen port and the notice are the engine's (EnginePort), which its
// event stream's watcher reads too; the engine tells the gateway each change.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/facts.hpp"
#include "core/base/result.hpp"

namespace strell_core::engines::llm {

struct EnginePortSettings {
    std::uint16_t default_port = facts::kDefaultLlmBackendPort;
};

// The configured engine port: the variable's port, else the default (a value
// that is no port, 0 included, is warned about).
std::uint16_t configured_engine_port(const EnginePortSettings& settings = {});

// True when the variable names a port from 1 to 65535.
bool backend_port_pinned();

// Succeeds when a listener can be bound on 127.0.0.1 at `port` (released at
// once); else "{program} port {port} is already in use by another process".
Expected<void, std::string> check_port_free(std::uint16_t port, std::string_view program);

// The configured port as routes name it, read without warning again about a
// value the engine's start already warned about.
std::uint16_t routed_engine_port(const EnginePortSettings& settings = {});

// The port llama-swap was started on last, and why the engine can't run
// while a port stops it. Any thread.
class EnginePort {
public:
    // The port to start llama-swap on (see the header comment), or why there
    // is none. Records the choice and sets or clears the notice.
    Expected<std::uint16_t, std::string> pick(const EnginePortSettings& settings = {});

    // The port chosen last; 0 before any.
    std::uint16_t chosen() const { return chosen_.load(); }
    // The port llama-swap runs on now, or would start on: the one chosen
    // last, else the configured one.
    std::uint16_t current(const EnginePortSettings& settings = {}) const;

    void set_notice(std::optional<std::string> text);
    std::optional<std::string> notice() const;

private:
    std::atomic<std::uint16_t> chosen_{0};
    mutable std::mutex mu_;
    std::optional<std::string> notice_;
};

}  // namespace strell_core::engines::llm
