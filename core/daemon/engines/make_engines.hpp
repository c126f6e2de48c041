#pragma once
// The agent's engine list: the language-model engine first, then the speech
// engine. Built once at start-up and handed to the engine worker, which
// drives each engine from a task of its own.

#include <functional>
#include <memory>

#include "core/engines/engine.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/update/task.hpp"

namespace strell_core::daemon {

// What the agent's settings give for the engines; the run fills in what is
// left out (the pool, the real build store).
struct EngineListSettings {
    runtime::BlockingPool* pool = nullptr;
    engines::llm::LlmEngineSettings llm;
    // Where the language-model engine's builds come from; none: the artifact store.
    std::shared_ptr<engines::llm::EngineBuildStore> builds;
    // Makes the language-model engine from its context; unset: the real one.
    std::function<std::unique_ptr<engines::Engine>(engines::llm::LlmEngineContext)> make_llm;
    // Makes the speech engine in place of whisper-server's; a factory that
    // gives none leaves it out. None: whisper-server's engine.
    std::function<std::unique_ptr<engines::Engine>()> speech;
    // The updater's limits (the worker starts it).
    update::StagingSettings staging;
};

// Without a `make_llm` factory the language-model engine is llama-swap's, on
// the context's port. Without a `speech` factory the speech engine is whisper-server's,
// with the language-model engine's build store and disk-free figure.
engines::EngineList make_engines(
    engines::llm::LlmEngineContext llm,
    const std::function<std::unique_ptr<engines::Engine>(engines::llm::LlmEngineContext)>& make_llm,
    const std::function<std::unique_ptr<engines::Engine>()>& speech);

}  // namespace strell_core::daemon
