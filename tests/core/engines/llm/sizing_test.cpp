/*
 * Checks how much context each model gets for the memory there is, and what that context costs. A
 * model's header gives its facts, kv_estimate turns facts and a token count into bytes, and
 * plan_context picks a context whose bytes fit a budget. plan_context_budgets sets those budgets
 * by sharing RAM or GPU memory among the models. The later tests go through real model files,
 * whose headers set the cost per token and whose sparse length stands for the weights.
 */
#include "core/engines/llm/sizing.hpp"

#include <gtest/gtest.h>

#include "core/engines/llm/context_steps.hpp"
#include "core/log/capture.hpp"
#include "tests/support/gguf_builder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core::engines;
using namespace strell_core::engines::llm;
using gguf::GgufFacts;
using strell_test_support::GgufBuilder;
using strell_test_support::TempDir;
using Level = strell_core::log::Level;

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kSizingTarget = "strell_core::engines::llm::sizing";

// Sets no window and no recurrent state, so the estimate is simply tokens times per_token.
GgufFacts full_attention(std::optional<std::uint32_t> trained, std::uint64_t per_token) {
    GgufFacts f;
    f.context_length = trained;
    f.full_attention_bytes_per_token = per_token;
    return f;
}

// A one-layer model costing 4 x key_length bytes a token, its file made
// `size` bytes long (sparse) when given.
fs::path model_file(const fs::path& path, std::optional<std::uint32_t> trained, std::uint64_t key_length,
                    std::optional<std::uint64_t> size = std::nullopt, std::optional<std::uint32_t> window = {}) {
    GgufBuilder b;
    b.text("general.architecture", "t").u32("t.block_count", 1).u32("t.attention.head_count", 1)
        .u64("t.attention.key_length", key_length);
    if (trained) b.u32("t.context_length", *trained);
    // The one-entry pattern marks the only layer as a sliding-window layer, so its cost is capped
    // by the window.
    if (window) b.u32("t.attention.sliding_window", *window).bool_array("t.attention.sliding_window_pattern", {true});
    b.write(path);
    // Must come after the write, which creates the file; growing it keeps the header readable and
    // uses hardly any disk even for several GiB.
    if (size) fs::resize_file(path, *size);
    return path;
}

// Without a set context the planner chooses one itself.
SizedModel auto_sized(const fs::path& p) { return {p, std::nullopt, false}; }

// Auto starts at the trained context but at most 65,536, and halves down to 4,096 at the lowest.
// In the worked case a token costs 128 KiB: 65,536 tokens need 8 GiB, over the 4 GiB budget, and
// 32,768 need exactly 4 GiB, which counts as fitting. A model trained for 2,048 is already under
// the floor, so it keeps that size even with a budget of 0.
TEST(ContextPlan, AutoHalvesFromTheTrainedContextUntilItFits) {
    struct Case {
        const char* name;
        std::optional<GgufFacts> facts;
        std::uint64_t budget;
        std::optional<std::uint32_t> context;
        std::optional<std::uint64_t> estimate;
    };
    const std::vector<Case> cases = {
        {"the worked case", full_attention(131072, 131072), 4 * kGiB, 32768, 4 * kGiB},
        {"trained 8192 and fitting", full_attention(8192, 1), kGiB, 8192, 8192},
        {"trained 2048, no halving", full_attention(2048, kGiB), 0, 2048, 2048 * kGiB},
        {"trained 131,072 starts at 65,536", full_attention(131072, 1), kGiB, 65536, 65536},
        {"unknown trained context starts at 65,536", full_attention(std::nullopt, 1), kGiB, 65536, 65536},
        {"budget 0 lands on the floor", full_attention(131072, 2), 0, 4096, 8192},
        {"no facts, no plan", std::nullopt, kGiB, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ContextPlan plan = plan_context({"m.gguf", std::nullopt, false}, c.facts, 100, c.budget, true);
        EXPECT_EQ(plan.context, c.context);
        EXPECT_EQ(plan.estimated_bytes, c.estimate);
        EXPECT_EQ(plan.budget, c.budget);
        EXPECT_EQ(plan.bytes_on_disk, 100u);
    }
    // A file of unknown size is reported as the largest 64-bit value, not as 0, so it can't pass
    // for an empty one.
    EXPECT_EQ(plan_context(auto_sized("m.gguf"), std::nullopt, std::nullopt, 0, false).bytes_on_disk, ~0ull);
}

TEST(ContextPlan, EstimatesCompactCacheSlidingWindowAndState) {
    GgufFacts f = full_attention(std::nullopt, 100);
    EXPECT_EQ(kv_estimate(f, 32, false), 3200u);
    // The compact cache takes 17 bytes for every 32 of the plain one: 3200 / 32 * 17 = 1700.
    EXPECT_EQ(kv_estimate(f, 32, true), 1700u);
    f.recurrent_state_bytes = 5;
    EXPECT_EQ(kv_estimate(f, 32, true), 1705u);  // the state is not compacted

    GgufFacts windowed;
    windowed.sliding_window_bytes_per_token = 1;
    windowed.sliding_window = 1024;
    // The window limits the cost: 65,536 tokens would be 65,536 bytes, but only 4,608 are counted,
    // four and a half windows of 1,024. The next case, 1,000 tokens, is below that cap and is
    // counted in full.
    EXPECT_EQ(kv_estimate(windowed, 65536, false), 4608u);
    EXPECT_EQ(kv_estimate(windowed, 1000, false), 1000u);
    // Four windows of this size are 2^32 tokens, one more than 32 bits hold, so a cap worked out
    // in 32 bits could wrap and come out too small.
    windowed.sliding_window = 1u << 30;
    EXPECT_EQ(kv_estimate(windowed, 65536, false), 65536u);

    // The product is past 64 bits and must stop at the largest value, since a wrapped one could
    // make a huge model seem to fit.
    EXPECT_EQ(kv_estimate(full_attention(std::nullopt, ~0ull / 2), 4, false), ~0ull);
}

TEST(ContextPlan, ASetContextIsKeptAndWarnedAbout) {
    strell_core::log::Capture logs{kSizingTarget};
    const SizedModel model{"/m/big.gguf", 100000, false};
    // The set 100,000 tokens are kept although the model was trained for 32,768 and the cost,
    // 100,000 * 10 bytes, is far over the budget of 1,000. Each of the two excesses gets its own
    // log line, naming the model by its file name.
    const ContextPlan plan = plan_context(model, full_attention(32768, 10), std::nullopt, 1000, true);
    EXPECT_EQ(plan.context, 100000u);
    EXPECT_EQ(plan.estimated_bytes, 1000000u);
    EXPECT_TRUE(logs.contains(Level::Warn, "context size is larger than the model was trained for",
                              {{"model", "big.gguf"}, {"n_ctx", "100000"}, {"trained", "32768"}}))
        << logs.text();
    EXPECT_TRUE(logs.contains(Level::Info, "context size may not fit in memory next to the other served models",
                              {{"model", "big.gguf"}, {"n_ctx", "100000"}}))
        << logs.text();

    strell_core::log::Capture quiet{kSizingTarget};
    // The last argument switches the log lines on. With it off, or without facts to compare
    // against, the same oversized context passes silently.
    EXPECT_EQ(plan_context(model, full_attention(32768, 10), std::nullopt, 1000, false).context, 100000u);
    EXPECT_EQ(plan_context(model, std::nullopt, std::nullopt, 1000, true).estimated_bytes, std::nullopt);
    EXPECT_TRUE(quiet.events().empty()) << quiet.text();
}

TEST(ContextBudgets, SharesOfMemoryOrOfTheGpus) {
    TempDir dir;
    const fs::path four = model_file(dir / "four.gguf", 131072, 1, 4 * kGiB);
    const fs::path six = model_file(dir / "six.gguf", 131072, 1, 6 * kGiB);
    const fs::path one = model_file(dir / "one.gguf", 131072, 1, kGiB);
    const fs::path unknown = dir / "missing.gguf";
    const auto gpu = [](std::uint64_t free) { return gpu::GpuView{"CUDA0", "card", free, free}; };
    const auto budgets = [](const std::vector<ContextPlan>& plans) {
        std::vector<std::uint64_t> out;
        for (const auto& p : plans) out.push_back(p.budget);
        return out;
    };

    // Two thirds of 12 GiB, less the one known size, over both models.
    const MemoryFigures ram{12 * kGiB, std::nullopt};
    EXPECT_EQ(model_memory_budget(ram), 8 * kGiB);
    EXPECT_EQ(budgets(plan_context_budgets({auto_sized(one), auto_sized(unknown)}, false, ram)),
              (std::vector<std::uint64_t>{7 * kGiB / 2, 7 * kGiB / 2}));

    // GPUs with less than 1 GiB free: the RAM budget, but nothing for a model of known size.
    const MemoryFigures starved{12 * kGiB, std::vector{gpu(512 * kMiB), gpu(800 * kMiB)}};
    EXPECT_EQ(model_memory_budget(starved), 8 * kGiB);
    const auto starved_plans = plan_context_budgets({auto_sized(one), auto_sized(unknown)}, false, starved);
    EXPECT_EQ(budgets(starved_plans), (std::vector<std::uint64_t>{0, 7 * kGiB / 2}));
    // A budget of 0 still gives a usable plan, halved down to the floor.
    EXPECT_EQ(starved_plans[0].context, 4096u);

    // 4 + 6 GiB of models on a GPU with 25 GiB free: (24 - 10) / 2 each.
    const MemoryFigures card{64 * kGiB, std::vector{gpu(25 * kGiB)}};
    EXPECT_EQ(budgets(plan_context_budgets({auto_sized(four), auto_sized(six)}, false, card)),
              (std::vector<std::uint64_t>{7 * kGiB, 7 * kGiB}));

    EXPECT_TRUE(plan_context_budgets({}, false, card).empty());
}

TEST(ContextSteps, DoublingFromTheFloorToTheTrainedSize) {
    TempDir dir;
    // Reads the table without checking, so it must be present.
    const auto tokens = [](const std::optional<ContextMemoryTable>& t) {
        std::vector<std::uint32_t> out;
        for (const auto& s : t->steps) out.push_back(s.tokens);
        return out;
    };
    auto small = context_memory_steps(model_file(dir / "small.gguf", 4096, 8), std::nullopt);
    ASSERT_TRUE(small);
    EXPECT_EQ(tokens(small), (std::vector<std::uint32_t>{4096}));
    // A model trained for less than the floor gets its trained size as the only step.
    EXPECT_EQ(tokens(context_memory_steps(model_file(dir / "tiny.gguf", 1000, 8), std::nullopt)),
              (std::vector<std::uint32_t>{1000}));
    // The last step is the trained size itself: after 8,192 comes 10,000, not 16,384.
    EXPECT_EQ(tokens(context_memory_steps(model_file(dir / "ten.gguf", 10000, 8), std::nullopt)),
              (std::vector<std::uint32_t>{4096, 8192, 10000}));

    const fs::path unknown = model_file(dir / "unknown.gguf", std::nullopt, 8);
    auto table = context_memory_steps(unknown, 8192);
    ASSERT_TRUE(table);
    EXPECT_EQ(tokens(table), (std::vector<std::uint32_t>{4096, 8192, 16384, 32768, 65536}));
    // The current size, 8,192, is already one of the steps, so it isn't given a second time.
    EXPECT_EQ(table->current, std::nullopt);
    EXPECT_EQ(table->trained, std::nullopt);
    // A step holds the tokens, the plain cost and the compact cost. A key length of 8 makes 32
    // bytes a token, so 4,096 tokens take 131,072 bytes, or 69,632 compact.
    EXPECT_EQ(table->steps[0], (ContextStep{4096, 4096 * 32, 4096 * 32 / 32 * 17}));
    EXPECT_EQ(table->bytes_on_disk, fs::file_size(unknown));
    // 12,000 lies between two steps, so it gets an entry of its own: 384,000 bytes, or 204,000
    // compact.
    EXPECT_EQ(context_memory_steps(unknown, 12000)->current, (ContextStep{12000, 12000 * 32, 12000 * 32 / 32 * 17}));

    // The window caps what the sliding-window layer costs.
    auto windowed = context_memory_steps(model_file(dir / "swa.gguf", 65536, 1, std::nullopt, 1024), std::nullopt);
    ASSERT_TRUE(windowed);
    // The cap of 4,608 tokens at 4 bytes each gives 18,432 bytes, or 9,792 compact, although the
    // step is 65,536 tokens.
    EXPECT_EQ(windowed->steps.back(), (ContextStep{65536, 4608 * 4, 4608 * 4 / 32 * 17}));

    strell_test_support::write_text(dir / "broken.gguf", "nope");
    EXPECT_EQ(context_memory_steps(dir / "broken.gguf", std::nullopt), std::nullopt);
}

TEST(ContextSteps, AutoBesideTheServingModels) {
    TempDir dir;
    // 1 GiB of weights each and 32 KiB a token: on a 10 GiB GPU each gets
    // (9 - 2) / 2 GiB, which fits 65,536 tokens (2 GiB) but not more.
    const fs::path serving = model_file(dir / "serving.gguf", 131072, 8192, kGiB);
    const fs::path asked = model_file(dir / "asked.gguf", 131072, 8192, kGiB);
    const MemoryFigures card{64 * kGiB, std::vector{gpu::GpuView{"CUDA0", "card", 10 * kGiB, 10 * kGiB}}};
    // The serving model takes an equal share although its set 4,096 tokens need only 128 MiB, so
    // the asked model gets no more than its half.
    EXPECT_EQ(auto_context_with_serving(asked, false, {{serving, 4096, false}}, card), 65536u);
    const MemoryFigures small{64 * kGiB, std::vector{gpu::GpuView{"CUDA0", "card", 4 * kGiB, 4 * kGiB}}};
    // (3 - 2) / 2 GiB = 512 MiB: 16,384 tokens.
    EXPECT_EQ(auto_context_with_serving(asked, false, {{serving, 4096, false}}, small), 16384u);
    // Without a readable header there is nothing to size, so no context is given even though the
    // GPU has room.
    EXPECT_EQ(auto_context_with_serving(dir / "missing.gguf", false, {}, small), std::nullopt);
}

}  // namespace
