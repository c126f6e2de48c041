/*
 * Builds the engine list with the language-model engine first, from make_llm when that is set and
 * from new_llm_engine otherwise; a speech engine follows only when its factory yields one.
 */
#include "core/engines/make_engines.hpp"

namespace strell_core::engines {

EngineList make_engines(llm::LlmEngineContext llm,
                        const std::function<std::unique_ptr<Engine>(llm::LlmEngineContext)>& make_llm,
                        const std::function<std::unique_ptr<Engine>()>& speech) {
    EngineList list;
    if (make_llm) list.push_back(make_llm(std::move(llm)));
    else list.push_back(llm::new_llm_engine(std::move(llm)));
    if (speech)
        if (auto made = speech()) list.push_back(std::move(made));
    return list;
}

}  // namespace strell_core::engines
