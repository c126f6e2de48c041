#pragma once
// The context sizes a person can choose for one model, with the memory each
// needs with the 16-bit and with the compact (8-bit) cache, and the size the
// automatic sizing would give it beside the models that serve now. Both
// block on the model's files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/engines/llm/sizing.hpp"
#include "core/json/record.hpp"

namespace strell_core::engines::llm {

struct ContextStep {
    std::uint32_t tokens = 0;
    std::uint64_t bytes = 0;          // 16-bit cache
    std::uint64_t compact_bytes = 0;  // 8-bit cache
    friend bool operator==(const ContextStep&, const ContextStep&) = default;
};

struct ContextMemoryTable {
    std::vector<ContextStep> steps;       // from 4096 doubling up to the trained size (or 65,536)
    std::optional<ContextStep> current;   // the current setting when it is none of the steps
    std::optional<std::uint32_t> trained;
    std::uint64_t bytes_on_disk = 0;      // 0 when unknown
    friend bool operator==(const ContextMemoryTable&, const ContextMemoryTable&) = default;
};

ContextStep context_step(const gguf::GgufFacts& facts, std::uint32_t tokens);

// None when the model's facts can't be read.
std::optional<ContextMemoryTable> context_memory_steps(const std::filesystem::path& model,
                                                       std::optional<std::uint32_t> current);

// The context the planner gives the model on Auto when it serves after the
// `serving` ones; none when it would get none.
std::optional<std::uint32_t> auto_context_with_serving(const std::filesystem::path& model, bool fit_more_context,
                                                       std::vector<SizedModel> serving, const MemoryFigures& memory);
std::optional<std::uint32_t> auto_context_with_serving(const std::filesystem::path& model, bool fit_more_context,
                                                       std::vector<SizedModel> serving);

}  // namespace strell_core::engines::llm

template <>
struct strell_core::json::Record<strell_core::engines::llm::ContextStep> {
    using T = strell_core::engines::llm::ContextStep;
    static constexpr std::string_view name = "ContextStep";
    static constexpr auto members = std::make_tuple(req("tokens", &T::tokens), req("bytes", &T::bytes),
                                                    req("compact_bytes", &T::compact_bytes));
};
