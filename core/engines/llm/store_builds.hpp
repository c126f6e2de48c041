#pragma once
// The engine-build store the language-model engine uses in the agent: the
// artifact store's downloads and installs, the process's GPU probe, the
// unusable-build records and the GPU check marker, behind EngineBuildStore.

#include <memory>

#include "core/engines/llm/builds.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::engines::llm {

std::shared_ptr<EngineBuildStore> artifact_build_store(runtime::BlockingPool& pool);

}  // namespace strell_core::engines::llm
