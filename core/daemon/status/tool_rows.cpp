/*
 * Joins the journal's descriptions of the coding tools with waiting changes, pauses, invitations
 * and the agent's status into rows for the desktop. connected_tool_rows settles and lists the
 * records first, then reads the desired state, builds the serving models and display names from
 * it, and passes both to the description step; row_of turns each description that isn't for a
 * project into a row. The name mapping stands apart in collect_serving_models, which
 * connect_model_choices calls with an empty map.
 */
#include "core/daemon/status/tool_rows.hpp"

#include <algorithm>
#include <variant>

#include "core/connect/connection_rows.hpp"
#include "core/connect/invitations.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/daemon/status/offered_tools_models.hpp"
#include "core/settings/paths.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon::status {

namespace fs = std::filesystem;
namespace cn = connect;

namespace {

// The pause flag matters only for a tool that isn't connected: an edited one with the flag set
// still reads edited. The results are literals, so a row can keep the view without owning the
// text.
std::string_view row_state_text(cn::RowState state, bool paused) {
    switch (state) {
        case cn::RowState::Connected: return "connected";
        case cn::RowState::Edited: return "edited";
        case cn::RowState::Missing: return "missing";
        case cn::RowState::Unreadable: return "unreadable";
        case cn::RowState::NotConnected: break;
    }
    return paused ? "paused" : "off";
}

template <class Kind>
bool any_of_kind(std::span<const state::Pending> changes) {
    return std::any_of(changes.begin(), changes.end(),
                       [](const state::Pending& p) { return std::holds_alternative<Kind>(p.change); });
}

// The description's tool pointer must not be null, as it is followed unchecked.
ToolRow row_of(const cn::ToolRow& description, const fs::path& connect_dir, const cn::ServingNow& serving,
               const std::optional<state::DesiredState>& desired) {
    const cn::ToolIntegration& tool = *description.tool;
    ToolRow row;
    row.id = std::string(tool.id());
    row.name = std::string(tool.label());
    row.installed = tool.is_installed();
    const bool not_connected = description.row_state == cn::RowState::NotConnected;
    row.state = row_state_text(description.row_state, not_connected && cn::is_tool_paused(connect_dir, tool.id()));
    row.model = description.model;
    row.summary = description.text;
    row.picks_model = tool.info().takes_model;
    const std::vector<state::Pending> waiting = cn::pending_changes_for_app(connect_dir, tool.id());
    for (const state::Pending& change : waiting) row.pending.push_back(tool.waiting_change_text(change, serving, connect_dir));
    row.waiting_connect = any_of_kind<state::PendingConnect>(waiting);
    row.waiting_disconnect = any_of_kind<state::PendingDisconnect>(waiting);
    // Any state but NotConnected passes, so edited, missing and unreadable rows can carry a note
    // too, provided the desired state has a policy.
    if (desired && desired->routing_policy && !not_connected)
        row.note = cn::routing_note_for_tool(tool, *desired->routing_policy);
    row.invitations_off = cn::invitations_off(cn::read_invitation(connect_dir, tool.id()));
    return row;
}

}  // namespace

Expected<std::vector<ToolRow>, std::string> connected_tool_rows(const fs::path& data_root,
                                                                const StatusSnapshot& snapshot) {
    const fs::path connect_dir = paths::connect_state_dir(data_root);
    // Changes cut short are settled first, so that no row reads as off while
    // its app still points at the gateway.
    auto records = cn::list_settled_connect_records(connect_dir);
    if (!records) return unexpected(records.error().to_string());

    // Read as the agent would load it, but without moving a damaged file
    // aside: that is the agent's to do. Without a desired state nothing is
    // offered to the tools and no name is known; the rows come all the same.
    std::optional<state::DesiredState> desired;
    if (auto loaded = state::read_desired_state(data_root)) desired = std::move(*loaded);
    cn::ServingNow serving;
    // The port is taken from the status record passed in, not from this process's environment,
    // which may differ from the agent's.
    serving.base_url = "http://127.0.0.1:" + std::to_string(snapshot.serve_port);
    cn::DisplayNames names;
    if (desired) {
        serving.models = cn::serving_models_from_offered(offered_models_for_tool(snapshot, *desired));
        names = connect_model_choices(snapshot, *desired);
    }

    std::vector<ToolRow> rows;
    // The span looks into serving.models without copying, so that vector has to be filled before
    // this call and left alone during it.
    for (const cn::ToolRow& description :
         cn::describe_tool_connections(data_root, *records, std::span<const cn::ServingModel>(serving.models), names)) {
        // A tool's projects are its own business; the page shows the tool.
        if (description.project) continue;
        rows.push_back(row_of(description, connect_dir, serving, desired));
    }
    return rows;
}

// Adds to the map without clearing it, so a caller can gather several lists into one.
void collect_serving_models(cn::DisplayNames& names, std::span<const ModelView> models,
                            const state::DesiredState& desired) {
    for (const ModelView& m : models) {
        if (!m.display_name) continue;
        const state::PipelineEntry* entry = state::find_pipeline(desired, m.pipeline_id);
        // The null test has to come first, as the pipeline is then reached through the pointer.
        if (!entry || !std::holds_alternative<state::LanguageModel>(entry->pipeline)) continue;
        // With the alias "fast" and the display name "Fast Chat", the key "fast" leads to "Fast
        // Chat"; without an alias the key is looked up from the desired pipeline.
        names.insert_or_assign(m.alias ? *m.alias : state::lookup_model_name(desired, *entry), *m.display_name);
    }
}

cn::DisplayNames connect_model_choices(const StatusSnapshot& snapshot, const state::DesiredState& desired) {
    cn::DisplayNames names;
    collect_serving_models(names, snapshot.models, desired);
    return names;
}

}  // namespace strell_core::daemon::status
