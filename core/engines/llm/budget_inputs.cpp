/*
 * Turns the language-model pipelines into two lists for context planning, appended in step, so
 * equal indexes describe the same model provided both lists come in with equal length.
 */
#include "core/engines/llm/budget_inputs.hpp"

#include "core/settings/paths.hpp"

namespace strell_core::engines::llm {

void collect_model_budget_inputs(const std::vector<state::Pipeline>& pipelines,
                                 const state::ModelSettingsMap& settings, const std::filesystem::path& root,
                                 std::vector<BudgetName>& names, std::vector<SizedModel>& budgets) {
    const std::filesystem::path models = paths::models_dir(root);
    for (const state::Pipeline& p : pipelines) {
        const auto* lm = std::get_if<state::LanguageModel>(&p);
        if (!lm) continue;
        names.push_back(BudgetName{lm->pipeline_id, state::serving_alias(p)});
        SizedModel row;
        row.path = models / lm->model_name;
        row.context = lm->engine.n_ctx;
        if (auto it = settings.find(lm->pipeline_id); it != settings.end()) {
            // A settings entry without a context keeps n_ctx, but its fit_more_context still
            // applies: n_ctx 4096 stays 4096, or becomes 8192 if the entry says 8192.
            if (it->second.context) row.context = it->second.context;
            row.fit_more_context = it->second.fit_more_context;
        }
        budgets.push_back(std::move(row));
    }
}

}  // namespace strell_core::engines::llm
