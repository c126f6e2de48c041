/*
 * Gathers what is needed to put a staged build in place into one closure and hands it to a spawned
 * task, together with the pool, the request sender and the ReapplyEngines message to post.
 */
#include "core/daemon/engines/staged_engine_update.hpp"

#include "core/daemon/engines/gpu_memory_refresh.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/spawn.hpp"
#include "core/store/engine_folder.hpp"
#include "core/store/staging.hpp"
#include "core/store/unusable_builds.hpp"

namespace strell_core::daemon {

void start_staged_engine_update(const boost::asio::any_io_executor& ex, StagedEngineUpdate update) {
    // Copies root and pause, because update is gone once this function returns while the closure
    // runs later on the pool.
    auto apply = [root = update.root, pause = update.move_retry_pause] {
        const std::filesystem::path folder = paths::engines_dir(root, "llm") / "llama";
        store::GpuProbe& probe = store::process_gpu_probe();
        // The builds this device takes leave out those it couldn't run, as
        // an engine start's do.
        const auto pairs = store::unusable_build_pairs(root, probe.summary().driver);
        return store::apply_staged_build(folder, folder / store::kSha256Marker, pairs, probe, pause);
    };
    runtime::spawn(ex, "staged engine update",
                   pool_step_task(*update.pool, std::move(apply), std::move(update.requests), local::ReapplyEngines{}));
}

}  // namespace strell_core::daemon
