/*
 * Sorts the serving models once, pairs them with the fixed slot table by index and turns the pairs
 * into JSON objects for Claude Desktop's model list.
 */
#include "core/connect/claude_models.hpp"

#include <algorithm>
#include <string>

namespace strell_core::connect {

std::vector<ClaudePair> claude_pairs(std::span<const ServingModel> models) {
    const auto sorted = sort_models_for_catalog(models);
    const std::size_t n = std::min(sorted.size(), claude_model_slots.size());
    std::vector<ClaudePair> out;
    out.reserve(n);
    // The pair keeps the pointer, not a copy, so it must not outlive the storage behind the
    // caller's span.
    for (std::size_t k = 0; k < n; ++k) out.push_back({&claude_model_slots[k], sorted[k]});
    return out;
}

std::vector<boost::json::object> claude_desktop_model_entries(std::span<const ServingModel> models) {
    std::vector<boost::json::object> out;
    for (const ClaudePair& p : claude_pairs(models)) {
        boost::json::object o;
        o["name"] = p.slot->name;
        o["labelOverride"] = picker_label(*p.model);
        o["anthropicFamilyTier"] = p.slot->tier;
        o["isFamilyDefault"] = p.slot->family_default;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace strell_core::connect
