#pragma once
// The language-model engine's context as the agent makes it: the build
// choice over the real engine-build store (the artifact store, the
// process's GPU probe, the engine folders' markers and records), and the
// engine's disk-free seam on the figure the agent last measured. The swap
// watcher and the memory source are left to the caller.
//
//   auto engine = engines::llm::new_llm_engine(llm_engine_context(pool, store_client, events));

#include "core/engines/llm/engine.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::daemon {

// `store_client` reaches the artifact store wherever a call brings no client
// of its own.
engines::llm::LlmEngineContext llm_engine_context(runtime::BlockingPool& pool, http::Client store_client,
                                                  engines::llm::EngineEventSender events);

// The engine's disk-free figure: the last measurement, none before the first.
std::optional<std::uint64_t> measured_data_disk_free();

}  // namespace strell_core::daemon
