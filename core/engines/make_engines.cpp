#include "core/engines/make_engines.hpp"

#include "core/engines/llm/store_builds.hpp"

namespace strell_core::engines {

EngineList make_engines(llm::EngineEventSender events, EngineListSettings settings) {
    std::shared_ptr<llm::EngineBuildStore> builds = settings.builds;
    if (!builds) builds = llm::artifact_build_store(*settings.pool);
    llm::LlmEngineContext ctx{settings.pool, std::move(builds), std::move(events), std::move(settings.llm)};
    EngineList list;
    list.push_back(llm::new_llm_engine(std::move(ctx)));
    if (settings.speech)
        if (auto speech = settings.speech()) list.push_back(std::move(speech));
    return list;
}

}  // namespace strell_core::engines
