/*
 * Assembles the language-model engine's context, filling in a build store, a disk-free source and
 * a watcher start where the caller gave none. The store, the watcher and the context share one
 * `builds` and one `port`, so the steps run in order: store first, then the watcher, then the
 * context.
 */
#include "core/daemon/engines/llm_engine_context.hpp"

#include "core/daemon/telemetry/log_trim.hpp"
#include "core/engines/llm/store_builds.hpp"
#include "core/engines/llm/watch.hpp"

namespace strell_core::daemon {

std::optional<std::uint64_t> measured_data_disk_free() {
    const std::uint64_t bytes = last_data_disk_free();
    if (bytes == kFreeBytesUnknown) return std::nullopt;
    return bytes;
}

engines::llm::LlmEngineContext llm_engine_context(const boost::asio::any_io_executor& ex, runtime::BlockingPool& pool,
                                                  http::Client store_client,
                                                  engines::llm::EngineEventSender events,
                                                  engines::llm::LlmEngineSettings settings,
                                                  std::shared_ptr<engines::llm::EngineBuildStore> builds) {
    if (!builds) {
        store::BuildContext base{.client = std::move(store_client), .pool = &pool};
        // The hook keeps its own copy of `events`, since the original moves into the context
        // below. The result of the send is ignored.
        base.on_staged = [events]() mutable {
            engines::llm::SwapEvent staged = engines::llm::swap_event::BuildStaged{};
            (void)events.try_send(std::move(staged));
        };
        builds = std::make_shared<engines::llm::StoreEngineBuilds>(std::move(base));
    }
    if (!settings.disk_free) settings.disk_free = measured_data_disk_free;
    // The agent's one engine port: the engine picks it, its swap watcher reads it.
    auto port = std::make_shared<engines::llm::EnginePort>();
    // Has to come before the context is built, which moves `builds` and `port` away.
    if (!settings.start_watcher)
        settings.start_watcher =
            engines::llm::swap_watcher_start(ex, engines::llm::SwapWatchContext{&pool, builds, {}, port});
    engines::llm::LlmEngineContext ctx{&pool, std::move(builds), std::move(events), std::move(settings), std::move(port)};
    return ctx;
}

}  // namespace strell_core::daemon
