// The language-model engine's context as the agent makes it.

#include "core/daemon/engines/llm_engine_context.hpp"

#include <gtest/gtest.h>

#include "core/daemon/telemetry/log_trim.hpp"
#include "core/engines/llm/store_builds.hpp"
#include "core/runtime/runtime.hpp"

namespace strell_core::daemon {
namespace {

// One context is built and kept for the whole test, so the assertions on free disk space read it
// through the same callback each time.
TEST(LlmEngineContext, BuildsComeFromTheStoreDiskFreeFromTheLastMeasurementAndTheSwapWatcherRuns) {
    runtime::Runtime rt;
    auto events = runtime::channel<engines::llm::SwapEvent>(64);
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    engines::llm::LlmEngineContext ctx = llm_engine_context(rt.executor(), rt.blocking(), *client, events.first);
    EXPECT_EQ(ctx.pool, &rt.blocking());
    EXPECT_NE(ctx.port, nullptr) << "the engine's port, which its swap watcher reads";
    // The cast gives null for an empty store as well as for one of another type, so this one check
    // covers both.
    EXPECT_NE(dynamic_cast<engines::llm::StoreEngineBuilds*>(ctx.store.get()), nullptr);
    EXPECT_TRUE(ctx.settings.start_watcher) << "the engine starts its swap watcher";

    ASSERT_TRUE(ctx.settings.disk_free);
    // The measurement lives outside the context, and a second value stored below must show through
    // the callback already made.
    store_data_disk_free(std::nullopt);
    EXPECT_EQ(ctx.settings.disk_free(), std::nullopt) << "never measured";
    store_data_disk_free(123'456'789);
    EXPECT_EQ(ctx.settings.disk_free(), std::optional<std::uint64_t>(123'456'789));
    // Puts the shared measurement back to unmeasured, so it doesn't reach a test run later in this
    // process.
    store_data_disk_free(std::nullopt);
}

}  // namespace
}  // namespace strell_core::daemon
