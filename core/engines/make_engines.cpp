#include "core/engines/make_engines.hpp"

#include "core/engines/stt/engine.hpp"

namespace strell_core::engines {

EngineList make_engines(llm::LlmEngineContext llm, const std::function<std::unique_ptr<Engine>()>& speech) {
    stt::SpeechEngineContext whisper{llm.store, {}};
    if (llm.settings.disk_free) whisper.settings.disk_free = llm.settings.disk_free;
    EngineList list;
    list.push_back(llm::new_llm_engine(std::move(llm)));
    if (!speech) {
        list.push_back(stt::make_speech_engine(std::move(whisper)));
    } else if (auto made = speech()) {
        list.push_back(std::move(made));
    }
    return list;
}

}  // namespace strell_core::engines
