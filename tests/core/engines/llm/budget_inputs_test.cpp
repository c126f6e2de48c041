/*
 * Checks how pipelines and per-model settings become the two lists for memory budgeting: one of
 * ids with display names, one of model files with context and fit. Each language model adds one
 * row to both, in pipeline order, and other kinds of pipeline add none. A context from the
 * settings comes before the pipeline's own.
 */
#include "core/engines/llm/budget_inputs.hpp"

#include <gtest/gtest.h>

#include "core/settings/paths.hpp"

namespace budget_inputs_test {
namespace {

namespace llm = strell_core::engines::llm;
namespace st = strell_core::state;

st::Pipeline language_model(std::string id, std::string file, std::optional<std::uint32_t> n_ctx,
                            std::optional<std::string> alias) {
    st::LanguageModel m;
    m.pipeline_id = std::move(id);
    m.model_name = std::move(file);
    m.engine.n_ctx = n_ctx;
    // Without an alias the serving part stays unset, and the row's name then falls back to the
    // file name without its extension, "big" for big.gguf.
    if (alias) m.serving = st::Serving{*alias, {}};
    return m;
}

TEST(CollectModelBudgetInputs, OneRowOfEachPerLanguageModelInOrder) {
    const std::filesystem::path root = "/data/root";
    const std::filesystem::path models = strell_core::paths::models_dir(root);
    st::AudioTranscriber stt;
    stt.pipeline_id = "p-stt";
    stt.model_name = "base.bin";
    st::ImageClassifier classifier;
    classifier.pipeline_id = "p-img";
    classifier.model_name = "vit.onnx";

    // Shared by all cases and looked up by pipeline id. The p-stt entry belongs to a transcriber
    // and must not produce a row, even though it has a context.
    const st::ModelSettingsMap settings = {
        {"p-set", st::ModelSettings{16384, true, false}},
        {"p-fit-only", st::ModelSettings{std::nullopt, true, true}},
        {"p-stt", st::ModelSettings{8192, true, false}},
    };
    // For p-set the settings' 16384 replaces the pipeline's 4096. p-fit-only has an entry without
    // a context, so 8192 stays while fit still comes from the entry. With no entry fit is false.
    struct Case {
        const char* name;
        std::vector<st::Pipeline> pipelines;
        std::vector<llm::BudgetName> names;
        std::vector<llm::SizedModel> budgets;
    } cases[] = {
        {"no pipelines", {}, {}, {}},
        {"no settings entry: its own context, no fit",
         {language_model("p-own", "coder.gguf", 32768, "coder")},
         {{"p-own", "coder"}},
         {{models / "coder.gguf", 32768, false}}},
        {"a settings context wins",
         {language_model("p-set", "big.gguf", 4096, std::nullopt)},
         {{"p-set", "big"}},
         {{models / "big.gguf", 16384, true}}},
        {"a settings entry without a context keeps the own one",
         {language_model("p-fit-only", "mid.gguf", 8192, "mid")},
         {{"p-fit-only", "mid"}},
         {{models / "mid.gguf", 8192, true}}},
        {"neither gives a context", {language_model("p-auto", "a.gguf", std::nullopt, "a")}, {{"p-auto", "a"}},
         {{models / "a.gguf", std::nullopt, false}}},
        {"other kinds give no rows",
         {stt, language_model("p-own", "coder.gguf", std::nullopt, "coder"), classifier},
         {{"p-own", "coder"}},
         {{models / "coder.gguf", std::nullopt, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row already there must survive in front, which a function that cleared or assigned
        // the list would break.
        std::vector<llm::BudgetName> names = {{"kept", "kept"}};  // rows are appended
        std::vector<llm::SizedModel> budgets;
        llm::collect_model_budget_inputs(c.pipelines, settings, root, names, budgets);
        std::vector<llm::BudgetName> want_names = {{"kept", "kept"}};
        want_names.insert(want_names.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, want_names);
        EXPECT_EQ(budgets, c.budgets);
    }
}

}  // namespace
}  // namespace budget_inputs_test
