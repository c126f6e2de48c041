/*
 * Lists the context sizes on offer for one model with the memory each takes, and asks the planner
 * which size the model would get beside those already serving. Both work from the model's files
 * through the same estimates and planner that sizing uses.
 */
#include "core/engines/llm/context_steps.hpp"

#include <algorithm>

namespace strell_core::engines::llm {

ContextStep context_step(const gguf::GgufFacts& facts, std::uint32_t tokens) {
    return {tokens, kv_estimate(facts, tokens, false), kv_estimate(facts, tokens, true)};
}

std::optional<ContextMemoryTable> context_memory_steps(const std::filesystem::path& model,
                                                       std::optional<std::uint32_t> current) {
    const auto facts = gguf::model_facts(model);
    if (!facts) return std::nullopt;
    ContextMemoryTable table;
    table.trained = facts->context_length;
    const std::uint32_t top = facts->context_length.value_or(kMaxAutoContext);
    std::uint32_t size = std::min(top, kMinAutoContext);
    table.steps.push_back(context_step(*facts, size));
    while (size < top) {
        // Comparing with half of `top` avoids an overflow in the doubling and makes the last step
        // exactly `top`. From 4096 with a trained size of 40,960 the steps are 4096, 8192, 16,384,
        // 32,768 and 40,960.
        size = size > top / 2 ? top : size * 2;
        table.steps.push_back(context_step(*facts, size));
    }
    if (current && std::none_of(table.steps.begin(), table.steps.end(),
                                [&](const ContextStep& s) { return s.tokens == *current; }))
        table.current = context_step(*facts, *current);
    table.bytes_on_disk = gguf::model_bytes_on_disk(model).value_or(0);
    return table;
}

std::optional<std::uint32_t> auto_context_with_serving(const std::filesystem::path& model, bool fit_more_context,
                                                       std::vector<SizedModel> serving, const MemoryFigures& memory) {
    // The model goes in last, so plans.back() is its own plan.
    serving.push_back(SizedModel{model, std::nullopt, fit_more_context});
    const std::vector<ContextPlan> plans = plan_context_budgets(serving, false, memory);
    return plans.back().context;
}

std::optional<std::uint32_t> auto_context_with_serving(const std::filesystem::path& model, bool fit_more_context,
                                                       std::vector<SizedModel> serving) {
    return auto_context_with_serving(model, fit_more_context, std::move(serving), current_memory_figures());
}

}  // namespace strell_core::engines::llm
