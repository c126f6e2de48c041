#pragma once
// The models a coding tool can be pointed at, as the integrations see them,
// and the shared rules around them: the one order they are listed to a tool
// in (the catalogue order), the choice of the model for a connect or a
// refresh, the labels the tools show, and the one error a failed change
// whose undo failed too comes back as. Everything here is pure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/routing/offered_models.hpp"

namespace strell_core::connect {

// Failure codes of a model choice and of a change that couldn't be undone.
inline constexpr std::string_view kNoModelServed = "no_model_served";
inline constexpr std::string_view kModelNotOffered = "model_not_offered";
inline constexpr std::string_view kConfigWriteFailed = "config_write_failed";
inline constexpr std::string_view kUnknownSanitised = "unknown_sanitised";

// Where a model's answers come from.
namespace served_from {
struct ThisDevice {
    friend bool operator==(const ThisDevice&, const ThisDevice&) = default;
};
// A source the text names: a cloud model, "{} on a peer", a local model.
struct Named {
    std::string text;
    friend bool operator==(const Named&, const Named&) = default;
};
struct Peer {
    friend bool operator==(const Peer&, const Peer&) = default;
};
// Wherever the routing policy sends each request.
struct Policy {
    friend bool operator==(const Policy&, const Policy&) = default;
};
}  // namespace served_from
using ServedFrom = std::variant<served_from::ThisDevice, served_from::Named, served_from::Peer, served_from::Policy>;

enum class CallsTools : std::uint8_t { No, Yes, Unknown };

// One model that serves now.
struct ServingModel {
    std::string name;  // the serving alias: what a tool sends, and what every choice matches byte for byte
    std::optional<std::string> display_name;
    ServedFrom served_from = served_from::ThisDevice{};
    std::optional<std::uint32_t> context_window;
    CallsTools calls_tools = CallsTools::Unknown;
    bool is_policy_route = false;  // stands for the routing policy as a whole ("route")
    friend bool operator==(const ServingModel&, const ServingModel&) = default;
};

// Serving names to the names shown to people, for models that no longer serve.
using DisplayNames = std::map<std::string, std::string, std::less<>>;

// The routing's offered models as the tools get them, in the same order.
std::vector<ServingModel> serving_models_from_offered(std::span<const routing::OfferedModel> offered);

// The first model serving under exactly this name; none when none does.
const ServingModel* serving_model_named(std::span<const ServingModel> models, std::string_view name);

// The entries in catalogue order: models that call tools (or may) first,
// then larger known context windows, then names in byte order. Stable.
std::vector<const ServingModel*> sort_models_for_catalog(std::span<const ServingModel> models);

// The model a connect points a tool at: the requested one when it serves,
// else the catalogue's first. Fails with kNoModelServed when nothing serves
// and kModelNotOffered when the requested name doesn't.
Result<std::string> choose_serving_model(std::span<const ServingModel> models,
                                         std::optional<std::string_view> requested);

// The model a refresh keeps a tool on: the requested name, else the
// fallback, else the catalogue's first, each only while it serves; none when
// nothing serves.
std::optional<std::string> pick_model(std::optional<std::string_view> requested,
                                      std::optional<std::string_view> fallback, std::span<const ServingModel> models);

// The text shown for a model name: its display name while it serves with
// one, else the remembered name, else the name itself.
std::string find_model_by_name(std::string_view name, std::optional<std::span<const ServingModel>> models,
                               const DisplayNames& names);

// "{} via Tarnwick", or "{} on a peer via Tarnwick".
std::string model_via_label(const ServingModel& model);
// The label with " (routed by policy)" around it for a policy-routed model.
std::string picker_label(const ServingModel& model);

// What the text of a change whose undo failed too always holds.
inline constexpr std::string_view kUndoAlsoFailed = "putting things back also failed";

// A change's error once putting things back failed as well: the error itself
// when nothing failed, else a coded error naming both.
CoreError error_with_undo_failures(CoreError error, std::span<const std::string> undo_failures);

}  // namespace strell_core::connect
