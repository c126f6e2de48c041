#pragma once
// How much context each served language model gets. On Auto a model starts
// from the context it was trained for (at most 65,536 tokens) and halves it
// until its KV-cache estimate fits its share of memory, never below 4096
// tokens; a context set in the model's settings is used as it stands and only
// warned about. The shares come from the GPUs' free memory when the GPU list
// is known, else from two thirds of the computer's memory, less the models'
// own bytes on disk.
//
// Blocking (model files are read); callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/engines/gguf.hpp"
#include "core/engines/gpu.hpp"

namespace strell_core::engines::llm {

inline constexpr std::uint32_t kMaxAutoContext = 65536;
inline constexpr std::uint32_t kMinAutoContext = 4096;

struct SizedModel {
    std::filesystem::path path;            // GGUF file or folder model
    std::optional<std::uint32_t> context;  // the model's own setting; none is Auto
    bool fit_more_context = false;         // 8-bit KV cache
    friend bool operator==(const SizedModel&, const SizedModel&) = default;
};

struct ContextPlan {
    std::optional<std::uint64_t> estimated_bytes;  // none without facts
    std::optional<std::uint32_t> context;          // none when Auto found no facts
    std::uint64_t bytes_on_disk = 0;               // the largest value when unknown
    std::uint64_t budget = 0;                      // what the KV cache was sized against
    friend bool operator==(const ContextPlan&, const ContextPlan&) = default;
};

// What the shares are cut from.
struct MemoryFigures {
    std::uint64_t physical_bytes = 0;
    gpu::GpuList gpus;
};

// The computer's memory and the process's GPU list, as they are now.
MemoryFigures current_memory_figures();

// The usable GPU memory when the GPU list gives any, else two thirds of the
// computer's memory.
std::uint64_t model_memory_budget(const MemoryFigures& memory);
std::uint64_t model_memory_budget();

// One plan per model, in order. `warn` logs set contexts larger than trained
// or likely not to fit (the engine's own planning sets it).
std::vector<ContextPlan> plan_context_budgets(const std::vector<SizedModel>& models, bool warn,
                                              const MemoryFigures& memory);
std::vector<ContextPlan> plan_context_budgets(const std::vector<SizedModel>& models, bool warn);

ContextPlan plan_context(const SizedModel& model, const std::optional<gguf::GgufFacts>& facts,
                         std::optional<std::uint64_t> bytes_on_disk, std::uint64_t budget, bool warn);

// KV-cache bytes at `tokens` of context: full-attention layers for every
// token, sliding-window layers for at most 4 windows and 512 tokens, the
// recurrent state once; the 8-bit cache takes 17/32 of the cache.
std::uint64_t kv_estimate(const gguf::GgufFacts& facts, std::uint32_t tokens, bool fit_more_context);

}  // namespace strell_core::engines::llm
