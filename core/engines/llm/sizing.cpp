/*
 * Splits a memory budget among the served models and turns each share into a context size.
 * plan_context_budgets reads the sizes and facts of all models first, because a share depends on
 * their sum, then hands each model its share through plan_context. That function tests candidate
 * sizes with kv_estimate, whose sums saturate so that huge figures read as too large instead of
 * wrapping. Nothing is kept between calls.
 */
#include "core/engines/llm/sizing.hpp"

#include <algorithm>

#include "core/engines/saturating.hpp"
#include "core/log/log.hpp"
#include "core/platform/memory.hpp"

namespace strell_core::engines::llm {

namespace {

constexpr const char* kSizingTarget = "strell_core::engines::llm::sizing";
constexpr std::uint64_t kWindowLimit = std::uint64_t{1} << 30;
constexpr std::uint64_t kNoSpan = 0xFFFFFFFF;

// The result stays within 32 bits: a window of 4096 gives 16,896, while one of 2^30 or more gives
// kNoSpan, which leaves any token count uncapped in kv_estimate.
std::uint64_t window_span(std::uint32_t window) {
    if (window >= kWindowLimit) return kNoSpan;
    const std::uint64_t span = 4 * std::uint64_t{window} + 512;
    return span > kNoSpan ? kNoSpan : span;
}

}  // namespace

std::uint64_t kv_estimate(const gguf::GgufFacts& f, std::uint32_t tokens, bool fit_more_context) {
    const std::uint64_t windowed = std::min<std::uint64_t>(tokens, window_span(f.sliding_window));
    std::uint64_t x =
        sat_add(sat_mul(f.full_attention_bytes_per_token, tokens), sat_mul(f.sliding_window_bytes_per_token, windowed));
    // Dividing first keeps the product from overflowing, at the cost of a remainder under 32
    // bytes. The recurrent state is added afterwards, so it isn't scaled.
    if (fit_more_context) x = x / 32 * 17;
    return sat_add(x, f.recurrent_state_bytes);
}

MemoryFigures current_memory_figures() { return {platform::total_physical_memory(), gpu::gpus_seen()}; }

std::uint64_t model_memory_budget(const MemoryFigures& memory) {
    if (auto totals = gpu::memory_totals(memory.gpus)) return totals->usable_bytes;
    return memory.physical_bytes / 3 * 2;
}

std::uint64_t model_memory_budget() { return model_memory_budget(current_memory_figures()); }

ContextPlan plan_context(const SizedModel& model, const std::optional<gguf::GgufFacts>& facts,
                         std::optional<std::uint64_t> bytes_on_disk, std::uint64_t budget, bool warn) {
    ContextPlan plan;
    plan.bytes_on_disk = bytes_on_disk.value_or(kSaturated);
    plan.budget = budget;
    const bool fit = model.fit_more_context;

    // A set context is kept even when it exceeds the budget; the estimate only informs the caller
    // and the log.
    if (model.context) {
        const std::uint32_t c = *model.context;
        if (facts) plan.estimated_bytes = kv_estimate(*facts, c, fit);
        if (warn && facts) {
            const std::string name = model.path.filename().string();
            if (facts->context_length && c > *facts->context_length)
                LOG_WARN(kSizingTarget, "context size is larger than the model was trained for", {"model", name},
                         {"n_ctx", c}, {"trained", *facts->context_length});
            if (*plan.estimated_bytes > budget)
                LOG_INFO(kSizingTarget, "context size may not fit in memory next to the other served models",
                         {"model", name}, {"n_ctx", c});
        }
        plan.context = c;
        return plan;
    }
    // Without facts there is nothing to estimate from, so context and estimate stay empty while
    // size and budget are still filled in.
    if (!facts) return plan;

    const std::uint32_t start = std::min(facts->context_length.value_or(kMaxAutoContext), kMaxAutoContext);
    // A model trained for fewer than 4096 tokens has its own length as the floor, so the loop
    // never raises it.
    const std::uint32_t floor = std::min(start, kMinAutoContext);
    std::uint32_t n = start;
    // With 40,960 trained tokens and a tiny budget, n goes 20,480, 10,240, 5120, then 4096, since
    // 2560 would fall below the floor.
    while (n > floor && kv_estimate(*facts, n, fit) > budget) {
        n /= 2;
        if (n <= floor) {
            n = floor;  // used even when it doesn't fit
            break;
        }
    }
    plan.context = n;
    plan.estimated_bytes = kv_estimate(*facts, n, fit);
    return plan;
}

std::vector<ContextPlan> plan_context_budgets(const std::vector<SizedModel>& models, bool warn,
                                              const MemoryFigures& memory) {
    std::vector<std::optional<std::uint64_t>> sizes;
    std::vector<std::optional<gguf::GgufFacts>> facts;
    std::uint64_t known = 0;
    std::uint64_t counted = 0;  // models of known size above 0
    for (const auto& m : models) {
        sizes.push_back(gguf::model_bytes_on_disk(m.path));
        facts.push_back(gguf::model_facts(m.path));
        if (sizes.back()) {
            known = sat_add(known, *sizes.back());
            if (*sizes.back() > 0) ++counted;
        }
    }

    const std::uint64_t total = model_memory_budget(memory);
    // Every model counts in this divisor, even one of unknown size, whose bytes are missing from
    // `known`.
    const std::uint64_t share = models.empty() ? total : floor_sub(total, known) / models.size();
    std::optional<std::uint64_t> gpu_share;
    if (auto g = gpu::memory_for_sizing(memory.gpus))
        gpu_share = floor_sub(*g, known) / std::max<std::uint64_t>(counted, 1);

    std::vector<ContextPlan> plans;
    plans.reserve(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        // With 24 GB in total, 18 GB for sizing and three models, two of them totalling 12 GB and
        // one unknown, share is 4 GB and gpu_share 3 GB: the sized two get 3, the unknown one 4.
        const bool capped = gpu_share && sizes[i] && *sizes[i] > 0;
        const std::uint64_t budget = capped ? std::min(share, *gpu_share) : share;
        plans.push_back(plan_context(models[i], facts[i], sizes[i], budget, warn));
    }
    return plans;
}

std::vector<ContextPlan> plan_context_budgets(const std::vector<SizedModel>& models, bool warn) {
    return plan_context_budgets(models, warn, current_memory_figures());
}

}  // namespace strell_core::engines::llm
