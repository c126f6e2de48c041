/*
 * Turns the routing's offered models into the entries tool integrations work with, then settles
 * which one a tool gets and what label it shows. A single comparison, catalogue_before, drives
 * both the sorted list and the default choice, so the default is the entry that heads the list.
 * Lookups hand out pointers into the caller's span, while the choices return copies of the serving
 * name. No state is kept between calls.
 */
#include "core/connect/serving_model.hpp"

#include <algorithm>

#include "core/connect/config_doc.hpp"
#include "core/base/overload.hpp"

namespace strell_core::connect {

namespace {

// True when `a` comes before `b` in the catalogue.
bool catalogue_before(const ServingModel& a, const ServingModel& b) {
    // Only a definite No moves a model back; Unknown ranks with Yes. A model with No and a window
    // of 200000 therefore comes after one with Unknown and 8192.
    const bool a_no_tools = a.calls_tools == CallsTools::No;
    const bool b_no_tools = b.calls_tools == CallsTools::No;
    if (a_no_tools != b_no_tools) return b_no_tools;
    if (a.context_window != b.context_window) {
        // Exactly one window is known here, and the model that has it goes first: 8192 comes
        // before an unknown window.
        if (!a.context_window || !b.context_window) return a.context_window.has_value();
        return *a.context_window > *b.context_window;
    }
    // Equal names give false both ways round, which keeps this the strict ordering
    // std::stable_sort requires.
    return a.name < b.name;
}

// One pass instead of a sort. An entry is replaced only by one strictly before it, so a tie keeps
// the earlier entry, the same one sort_models_for_catalog puts first. Null when the span is empty.
const ServingModel* catalogue_first(std::span<const ServingModel> models) {
    const ServingModel* first = nullptr;
    for (const ServingModel& m : models)
        if (!first || catalogue_before(m, *first)) first = &m;
    return first;
}

// Each lambda names ServedFrom as its return type because std::visit needs one common type from
// all of them.
ServedFrom served_from_offered(const routing::ServedBy& by) {
    return std::visit(Overload{
                          [](const routing::ServedHere&) -> ServedFrom { return served_from::ThisDevice{}; },
                          [](const routing::ServedByPeer&) -> ServedFrom { return served_from::Peer{}; },
                          [](const routing::ServedByRules&) -> ServedFrom { return served_from::Policy{}; },
                          [](const routing::ServedNamed& n) -> ServedFrom { return served_from::Named{n.name}; },
                      },
                      by);
}

}  // namespace

std::vector<ServingModel> serving_models_from_offered(std::span<const routing::OfferedModel> offered) {
    std::vector<ServingModel> out;
    out.reserve(offered.size());
    for (const routing::OfferedModel& o : offered) {
        ServingModel m;
        m.name = o.name;
        m.display_name = o.label;
        m.served_from = served_from_offered(o.served_by);
        m.context_window = o.context;
        // Three states from an optional: no value is Unknown, and only a value that is present is
        // read as Yes or No.
        m.calls_tools = !o.tools ? CallsTools::Unknown : *o.tools ? CallsTools::Yes : CallsTools::No;
        m.is_policy_route = o.is_route;
        out.push_back(std::move(m));
    }
    return out;
}

const ServingModel* serving_model_named(std::span<const ServingModel> models, std::string_view name) {
    for (const ServingModel& m : models)
        if (m.name == name) return &m;
    return nullptr;
}

// The pointers refer to the caller's entries, so the result is usable only while that storage
// stays in place.
std::vector<const ServingModel*> sort_models_for_catalog(std::span<const ServingModel> models) {
    std::vector<const ServingModel*> out;
    out.reserve(models.size());
    for (const ServingModel& m : models) out.push_back(&m);
    std::stable_sort(out.begin(), out.end(), [](const ServingModel* a, const ServingModel* b) {
        return catalogue_before(*a, *b);
    });
    return out;
}

Result<std::string> choose_serving_model(std::span<const ServingModel> models,
                                         std::optional<std::string_view> requested) {
    // Must come before the default choice at the end, which dereferences catalogue_first without a
    // null check.
    if (models.empty())
        return unexpected(CoreError::coded(
            std::string(kNoModelServed),
            "no language model is serving on this device; deploy one and turn on serving in Control"));
    if (requested) {
        // A requested name that isn't serving is an error here and never falls back to the
        // default, unlike in pick_model. The message lists the names in the span's order, not
        // catalogue order.
        if (const ServingModel* m = serving_model_named(models, *requested)) return m->name;
        std::string names;
        for (const ServingModel& m : models) {
            if (!names.empty()) names += ", ";
            names += m.name;
        }
        return unexpected(CoreError::coded(std::string(kModelNotOffered), "'" + std::string(*requested) +
                                                                              "' isn't serving here; choose one of: " +
                                                                              names));
    }
    return catalogue_first(models)->name;
}

std::optional<std::string> pick_model(std::optional<std::string_view> requested,
                                      std::optional<std::string_view> fallback, std::span<const ServingModel> models) {
    // Tried in order, skipping a name that is absent or not serving: with "a" requested but gone
    // and "b" as a serving fallback, the result is "b".
    for (const auto& wanted : {requested, fallback})
        if (wanted)
            if (const ServingModel* m = serving_model_named(models, *wanted)) return m->name;
    if (const ServingModel* first = catalogue_first(models)) return first->name;
    return std::nullopt;
}

std::string find_model_by_name(std::string_view name, std::optional<std::span<const ServingModel>> models,
                               const DisplayNames& names) {
    // A model that serves without a display name falls through to the remembered names, as one
    // that isn't serving does.
    if (models)
        if (const ServingModel* m = serving_model_named(*models, name); m && m->display_name) return *m->display_name;
    if (auto it = names.find(name); it != names.end()) return it->second;
    return std::string(name);
}

std::string model_via_label(const ServingModel& model) {
    const std::string& shown = model.display_name ? *model.display_name : model.name;
    // For a named source its text takes the place of the model's own name, so neither display_name
    // nor name appears in that label.
    return std::visit(Overload{
                          [&](const served_from::ThisDevice&) { return shown + " via Tarnwick"; },
                          [&](const served_from::Named& n) { return n.text + " via Tarnwick"; },
                          [&](const served_from::Peer&) { return shown + " on a peer via Tarnwick"; },
                          [&](const served_from::Policy&) { return shown + " via Tarnwick"; },
                      },
                      model.served_from);
}

std::string picker_label(const ServingModel& model) {
    std::string label = model_via_label(model);
    if (std::holds_alternative<served_from::Policy>(model.served_from)) label += " (routed by policy)";
    return label;
}

CoreError error_with_undo_failures(CoreError error, std::span<const std::string> undo_failures) {
    if (undo_failures.empty()) return error;
    std::string code;
    // The result is always a coded error, so the original kind survives only through the code
    // picked here. An error that already has a code keeps it.
    switch (error.kind()) {
        case CoreErrorKind::Io: code = kConfigWriteFailed; break;
        case CoreErrorKind::Json: code = kConfigUnreadable; break;
        case CoreErrorKind::Coded: code = error.code(); break;
        default: code = kUnknownSanitised; break;
    }
    std::string failures;
    for (const std::string& f : undo_failures) {
        if (!failures.empty()) failures += "; ";
        failures += f;
    }
    // With the error "disk full" and the failures "a" and "b", the text reads "disk full; putting
    // things back also failed (a; b)".
    return CoreError::coded(std::move(code), error.to_string() + "; " + std::string(kUndoAlsoFailed) + " (" + failures + ")");
}

}  // namespace strell_core::connect
