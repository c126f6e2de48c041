#pragma once
// What the context-budget planning reads of each language-model pipeline:
// the name it serves under, its model file and the context settings that
// apply to it (the device's own settings over Control's engine settings).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/llm/sizing.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::engines::llm {

struct BudgetName {
    std::string pipeline_id;
    std::string serving_alias;
    friend bool operator==(const BudgetName&, const BudgetName&) = default;
};

// For each language-model pipeline, in order, one row to each list: its name
// row, and its budget row (the model file in the models folder of `root`, the
// settings' context or else the engine settings' one, the settings'
// fit_more_context or else false). Other kinds give no rows.
void collect_model_budget_inputs(const std::vector<state::Pipeline>& pipelines,
                                 const state::ModelSettingsMap& settings, const std::filesystem::path& root,
                                 std::vector<BudgetName>& names, std::vector<SizedModel>& budgets);

}  // namespace strell_core::engines::llm
