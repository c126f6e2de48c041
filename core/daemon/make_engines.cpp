/*
 * Builds the engine list: the language-model engine first, then the speech engine if a factory is
 * given and it returns one.
 */
#include "core/daemon/make_engines.hpp"

namespace strell_core::daemon {

engines::EngineList make_engines(engines::llm::LlmEngineContext llm,
                                 const std::function<std::unique_ptr<engines::Engine>()>& speech) {
    engines::EngineList list;
    list.push_back(engines::llm::new_llm_engine(std::move(llm)));
    if (speech)
        if (auto made = speech()) list.push_back(std::move(made));
    return list;
}

}  // namespace strell_core::daemon
