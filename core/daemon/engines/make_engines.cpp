/*
 * Builds the engine list in a fixed order, language model before speech, with a caller's factory
 * taking the place of either default.
 */
#include "core/daemon/engines/make_engines.hpp"

#include "core/engines/stt/engine.hpp"

namespace strell_core::daemon {

engines::EngineList make_engines(
    engines::llm::LlmEngineContext llm,
    const std::function<std::unique_ptr<engines::Engine>(engines::llm::LlmEngineContext)>& make_llm,
    const std::function<std::unique_ptr<engines::Engine>()>& speech) {
    // Filled before `llm` is moved into its engine, so that the speech engine gets the same store,
    // pool and disk-free source.
    engines::stt::SpeechEngineContext whisper{llm.store, {}, llm.pool};
    if (llm.settings.disk_free) whisper.settings.disk_free = llm.settings.disk_free;
    engines::EngineList list;
    if (make_llm) list.push_back(make_llm(std::move(llm)));
    else list.push_back(engines::llm::new_llm_engine(std::move(llm)));
    if (!speech) {
        list.push_back(engines::stt::make_speech_engine(std::move(whisper)));
    } else if (auto made = speech()) {
        list.push_back(std::move(made));
    }
    return list;
}

}  // namespace strell_core::daemon
