#include "core/connect/integration.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <ostream>

#include "core/connect/claude_integration.hpp"
#include "core/connect/codex_integration.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/used.hpp"
#include "core/log/log.hpp"
#include "core/base/overload.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntegrationTarget = "strell_core::connect::integration";

// The built-in integrations, in the registry's order.
std::span<const ToolIntegration* const> built_in_integrations() {
    // Built on the first call and kept until the process ends, so the returned span stays valid.
    static const std::array<const ToolIntegration*, 3> list{&opencode_integration(), &claude_integration(),
                                                            &codex_integration()};
    return list;
}

// Null means the built-in list. Otherwise it points at the vector inside a living
// ScopedIntegrations, which owns it.
std::atomic<const std::vector<const ToolIntegration*>*> g_stand_ins{nullptr};

// Path equality goes by components without normalising: a//b equals a/b, but a/./b doesn't.
bool is_one_of(const fs::path& file, std::span<const fs::path> paths) {
    for (const fs::path& p : paths)
        if (p == file) return true;
    return false;
}

}  // namespace

std::span<const ToolIntegration* const> all_integrations() {
    // The acquire pairs with the release store in ScopedIntegrations, so a thread that sees the
    // pointer also sees the filled vector. The span refers to that vector and must not outlive the
    // scope.
    if (const auto* stand_ins = g_stand_ins.load(std::memory_order_acquire)) return *stand_ins;
    return built_in_integrations();
}

const ToolIntegration* integration_for_tool(std::string_view id) {
    for (const ToolIntegration* integration : all_integrations())
        if (integration->id() == id) return integration;
    return nullptr;
}

ScopedIntegrations::ScopedIntegrations(std::vector<const ToolIntegration*> integrations)
    : list_(std::move(integrations)) {
    // Published only after list_ has been filled. The address stays good because the class can't
    // be copied or moved.
    g_stand_ins.store(&list_, std::memory_order_release);
}

ScopedIntegrations::~ScopedIntegrations() { g_stand_ins.store(nullptr, std::memory_order_release); }

// A file in both lists gives one entry, but two files of the same part give two, as repeats aren't
// merged.
std::vector<ToolPart> tools_of_files(std::span<const ListedRecord> records, std::span<const fs::path> first,
                                     std::span<const fs::path> second) {
    std::vector<ToolPart> out;
    for (const ListedRecord& r : records) {
        const fs::path file(r.record.path);
        if (!is_one_of(file, first) && !is_one_of(file, second)) continue;
        const ToolIntegration* integration = integration_for_tool(r.record.tool);
        if (!integration) continue;
        out.push_back(ToolPart{r.record.tool, integration->part_of(r.written_doc)});
    }
    return out;
}

state::Pending new_part_change(std::string_view tool, std::string_view part, state::PendingChange change) {
    state::Pending p = new_waiting_change(tool, std::move(change));
    p.part = std::string(part);
    return p;
}

void clear_app_last_use(const fs::path& connect_dir, std::string_view app) {
    auto forgotten = forget_app_use(connect_dir, app);
    if (!forgotten)
        LOG_WARN(kIntegrationTarget, "app's last use not cleared", {"app", app},
                 {"error", forgotten.error().to_string()});
}

// The visitor has to accept every kind of PendingChange, so adding a kind stops this from
// compiling until it has a sentence.
std::string closed_app_waiting_text(std::string_view label, const state::PendingChange& change,
                                    std::span<const ServingModel> models) {
    const std::string app(label);
    return std::visit(
        Overload{
            [&](const state::PendingUpdate&) { return app + " takes up the models serving now once it's closed"; },
            [&](const state::PendingDisconnect&) {
                return app + " goes back to your own setup once it's closed; it uses Tarnwick Strell until then";
            },
            [&](const state::PendingConnect& c) {
                // A named model that isn't serving is dealt with first, so the choice below starts
                // from no name or from one that serves.
                if (c.model && !serving_model_named(models, *c.model))
                    return app + " switches to " + *c.model + " once it's closed, but " + *c.model +
                           " isn't serving now";
                auto chosen = choose_serving_model(models, c.model);
                if (!chosen) return app + " switches to Tarnwick Strell once a model serves and it's closed";
                // The lookup is dereferenced unchecked: this relies on choose_serving_model
                // returning a name found in the same list.
                return app + " switches to " + model_via_label(*serving_model_named(models, *chosen)) +
                       " once it's closed";
            },
        },
        change);
}

std::string model_status_text(std::optional<std::string_view> configured_model,
                              std::optional<std::span<const ServingModel>> serving, const DisplayNames& names) {
    if (!configured_model) return "Connected";
    std::string text = "Connected · " + find_model_by_name(*configured_model, serving, names);
    // No list means the serving models aren't known, and nothing is said; a list that was given,
    // even an empty one, is searched for the model.
    if (serving && !serving_model_named(*serving, *configured_model)) text += " · model not serving now";
    return text;
}

// Lines end without a flush, so how the two streams mix on a shared terminal depends on their own
// buffering.
void print_change_outcome(const ChangeReport& report, std::ostream& out, std::ostream& err) {
    for (const std::string& note : report.notes) err << "note: " << note << '\n';
    for (const std::string& line : report.done) out << line << '\n';
    for (const std::string& line : report.next) out << line << '\n';
    for (const std::string& warning : report.warnings) err << "warning: " << warning << '\n';
}

}  // namespace strell_core::connect
