#include "core/engines/make_engines.hpp"

namespace strell_core::engines {

EngineList make_engines(llm::LlmEngineContext llm, const std::function<std::unique_ptr<Engine>()>& speech) {
    EngineList list;
    list.push_back(llm::new_llm_engine(std::move(llm)));
    if (speech)
        if (auto made = speech()) list.push_back(std::move(made));
    return list;
}

}  // namespace strell_core::engines
