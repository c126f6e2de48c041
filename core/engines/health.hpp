#pragma once
// One local engine's report for the status record. The engines fill it; the
// status snapshot carries it as it stands.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace strell_core::engines {

struct EngineHealth {
    std::string kind;  // "llm" or "stt"
    bool running = false;
    // Serving aliases of the models the engine serves, in the order it was handed them.
    std::vector<std::string> models;
    // Per pipeline id of a served model: planned context size in tokens, and
    // its memory budget in bytes.
    std::map<std::string, std::uint32_t> contexts;
    std::map<std::string, std::uint64_t> budgets;
    // The supervisor's last failure; only while the engine is not running.
    std::optional<std::string> error;
    // Per handed model that the engine does not serve: why.
    std::map<std::string, std::string> left_out;
    // The engine build in use; only while the engine runs.
    std::optional<std::string> build;
    friend bool operator==(const EngineHealth&, const EngineHealth&) = default;
};

}  // namespace strell_core::engines
