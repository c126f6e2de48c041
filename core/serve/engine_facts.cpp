/*
 * Keeps the engine's notice, port and context sizes in one process-wide object; setters overwrite
 * them and getters return copies, so no caller holds a reference past a lock. The port is a lone
 * atomic, while the notice and the context map have a lock each, so values read one after another
 * may come from different updates. The key is not stored here but read from the environment.
 */
#include "core/serve/engine_facts.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/facts.hpp"

namespace strell_core::serve {

namespace {

struct EngineFacts {
    std::mutex note_mu;
    std::optional<std::string> note;
    std::atomic<std::uint16_t> port{0};
    std::shared_mutex contexts_mu;
    std::map<std::string, std::uint32_t, std::less<>> contexts;
};

EngineFacts& facts_held() {
    static EngineFacts* held = new EngineFacts();  // lives for the process; never destroyed under a reader
    return *held;
}

}  // namespace

std::optional<std::string> engine_port_notice() {
    EngineFacts& f = facts_held();
    std::lock_guard<std::mutex> lock(f.note_mu);
    return f.note;
}

void set_engine_port_notice(std::optional<std::string> note) {
    EngineFacts& f = facts_held();
    std::lock_guard<std::mutex> lock(f.note_mu);
    f.note = std::move(note);
}

std::uint16_t engine_actual_port() { return facts_held().port.load(std::memory_order_acquire); }
void set_engine_actual_port(std::uint16_t port) { facts_held().port.store(port, std::memory_order_release); }

std::optional<std::uint32_t> local_context_size(std::string_view model) {
    EngineFacts& f = facts_held();
    std::shared_lock<std::shared_mutex> lock(f.contexts_mu);
    // The map's transparent std::less<> lets a string_view be looked up without building a string
    // first.
    auto it = f.contexts.find(model);
    if (it == f.contexts.end()) return std::nullopt;
    return it->second;
}

void set_local_context_size(std::string_view model, std::optional<std::uint32_t> tokens) {
    EngineFacts& f = facts_held();
    std::unique_lock<std::shared_mutex> lock(f.contexts_mu);
    if (tokens) f.contexts.insert_or_assign(std::string(model), *tokens);
    else if (auto it = f.contexts.find(model); it != f.contexts.end()) f.contexts.erase(it);
}

std::optional<std::string> engine_key() {
    // Copied into a string because getenv needs a terminating null, which a string_view doesn't
    // promise.
    const char* v = std::getenv(std::string(kEngineKeyVar).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::uint16_t engine_port_for(std::uint16_t port) {
    // Only the configured port is redirected: with 8150 configured and 8151 recorded, 8150 becomes
    // 8151 and 9000 stays 9000.
    if (port != facts::port_from_env(facts::kLlmBackendPortVar, facts::kDefaultLlmBackendPort)) return port;
    const std::uint16_t actual = engine_actual_port();
    return actual != 0 ? actual : port;
}

}  // namespace strell_core::serve
