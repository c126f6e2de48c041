/*
 * Assembles the engine's context around a store-backed choice of builds, with free disk space read
 * from a kept figure.
 */
#include "core/daemon/llm_engine_context.hpp"

#include "core/daemon/context.hpp"
#include "core/engines/llm/store_builds.hpp"

namespace strell_core::daemon {

std::optional<std::uint64_t> measured_data_disk_free() {
    const std::uint64_t bytes = last_data_disk_free();
    if (bytes == kFreeBytesUnknown) return std::nullopt;
    return bytes;
}

engines::llm::LlmEngineContext llm_engine_context(runtime::BlockingPool& pool, http::Client store_client,
                                                  engines::llm::EngineEventSender events) {
    // The builds and the context both keep the pool's address, so the pool must outlive them.
    store::BuildContext builds{.client = std::move(store_client), .pool = &pool};
    engines::llm::LlmEngineSettings settings;
    // The function is stored, not its result, so a later call sees the figure of that moment.
    settings.disk_free = measured_data_disk_free;
    engines::llm::LlmEngineContext ctx{&pool, std::make_shared<engines::llm::StoreEngineBuilds>(std::move(builds)),
                                       std::move(events), std::move(settings)};
    return ctx;
}

}  // namespace strell_core::daemon
