#pragma once
// The Claude apps offer only models with Claude model ids, so the models
// this computer serves are shown to them under five fixed Claude ids, the
// slots: the first serving model in catalogue order holds the first slot,
// the second the second, and so on, so at most five are offered. The Claude
// gateway's model list and model lookup, the model mapping of its requests
// and the profile written into Claude Desktop all read this one table and
// this one pairing, so the names an app is offered and the names the
// gateway accepts are the same. Everything here is pure.

#include <boost/json/object.hpp>

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "core/connect/serving_model.hpp"

namespace strell_core::connect {

struct ClaudeModelSlot {
    std::string_view name;  // the Claude model id
    std::string_view tier;  // its family tier
    bool family_default = false;
};

inline constexpr std::array<ClaudeModelSlot, 5> claude_model_slots = {{
    {"claude-sonnet-5", "sonnet", true},
    {"claude-opus-5", "opus", true},
    {"claude-haiku-4-5-20251001", "haiku", true},
    {"claude-fable-5", "fable", true},
    {"claude-sonnet-4-6", "sonnet", false},
}};

// The token limit shown for a model whose context window isn't known.
inline constexpr std::uint32_t kClaudeUnknownWindow = 32768;

struct ClaudePair {
    const ClaudeModelSlot* slot;
    const ServingModel* model;  // one of the caller's entries
};

// Slot k with the k-th model in catalogue order, as far as the shorter of
// the two goes.
std::vector<ClaudePair> claude_pairs(std::span<const ServingModel> models);

// The elements of Claude Desktop's inferenceModels, in slot order: name,
// labelOverride, anthropicFamilyTier, isFamilyDefault.
std::vector<boost::json::object> claude_desktop_model_entries(std::span<const ServingModel> models);

}  // namespace strell_core::connect
