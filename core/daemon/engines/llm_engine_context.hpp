#pragma once
// The language-model engine's context as the agent makes it: the build
// choice over the real engine-build store (the artifact store, the
// process's GPU probe, the engine folders' markers and records), the swap
// watcher over the same store, and the engine's disk-free seam on the
// figure the agent last measured.
//
//   auto engine = engines::llm::new_llm_engine(llm_engine_context(ex, pool, store_client, events));

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/engines/llm/engine.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::daemon {

// `store_client` reaches the artifact store wherever a call brings no client
// of its own; the swap watcher runs on `ex` and reads the context's port, the
// one the engine is given. What the caller sets is kept: a build store in
// `builds`, a disk-free source and a watcher start in `settings`.
engines::llm::LlmEngineContext llm_engine_context(const boost::asio::any_io_executor& ex, runtime::BlockingPool& pool,
                                                  http::Client store_client,
                                                  engines::llm::EngineEventSender events,
                                                  engines::llm::LlmEngineSettings settings = {},
                                                  std::shared_ptr<engines::llm::EngineBuildStore> builds = nullptr);

// The engine's disk-free figure: the last measurement, none before the first.
std::optional<std::uint64_t> measured_data_disk_free();

}  // namespace strell_core::daemon
