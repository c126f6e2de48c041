/*
 * Builds the agent's status record from the gathered sources and publishes it when it has changed.
 * build_status_snapshot has make_status_snapshot assemble the record, compares it with what the
 * status cell holds, then sends it and writes the file. Routing questions are answered from a
 * working copy of the desired state that takes the removed mark into account, while the pipeline
 * check for the phase reads the desired state as it came.
 */
#include "core/daemon/status_builder.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "core/daemon/control/control_tasks.hpp"
#include "core/daemon/gateway_ports.hpp"
#include "core/settings/facts.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/computer_name.hpp"

namespace strell_core::daemon {

std::optional<routing::RemoteModel> serving_via_target(const state::Route& routing,
                                                       const std::optional<state::RoutingPolicyDocument>& policy) {
    return routing::routed_remote_model(routing, policy);
}

std::string serving_via_text(const routing::RemoteModel& target) {
    std::string text = target.on_peer ? routing::on_a_peer(target.model) : target.model;
    if (target.by_rules) text += " (routed by policy)";
    return text;
}

bool local_language_model_serves(const state::DesiredState& desired) {
    return std::any_of(desired.pipelines.begin(), desired.pipelines.end(), is_set_to_serve);
}

bool some_pipeline_serves(const state::DesiredState& desired) {
    return std::any_of(desired.pipelines.begin(), desired.pipelines.end(), [](const state::PipelineEntry& e) {
        // Tested ahead of the kind, so a classifier that isn't installed doesn't count.
        if (!e.installed) return false;
        // Classifiers count without serving settings, so they are answered before the settings are
        // asked about.
        if (std::holds_alternative<state::ImageClassifier>(e.pipeline) ||
            std::holds_alternative<state::AudioClassifier>(e.pipeline))
            return true;
        return state::has_serving_settings(e.pipeline);
    });
}

bool removed_from_control(bool removed, bool has_identity, const std::filesystem::path& root) {
    if (!removed || !has_identity) return false;
    // The overload taking an error code reports failure there instead of throwing, so a path that
    // can't be examined ends as false below.
    std::error_code ec;
    // symlink_status: a link of that name is not the installed program.
    const auto st = std::filesystem::symlink_status(paths::installed_exe_path(root), ec);
    return !ec && std::filesystem::is_regular_file(st);
}

status::StatusSnapshot make_status_snapshot(const StatusSources& sources, const std::filesystem::path& root,
                                            bool headless, bool transport_connected, std::uint64_t now) {
    const state::DesiredState working = working_desired_state(sources.desired, sources.removed);

    std::optional<std::string> via;
    // The remote target is looked for only when no local language model serves, so a device with
    // one leaves serving_via empty even if its policy names a cloud model.
    if (!local_language_model_serves(working)) {
        if (auto target = serving_via_target(working.routing, working.routing_policy))
            via = serving_via_text(*target);
    }

    status::StatusSnapshot s;
    s.version = std::string(agent_version());
    s.edition = std::string(headless ? status::kHeadlessEdition : status::kDesktopEdition);
    // Any entry in the download map counts as deploying. On a device with an identity and no
    // removed mark, one download beside a serving model gives Deploying, and with no downloads a
    // remote target alone is enough for Serving.
    s.phase = status::choose_phase(status::PhaseFacts{
        .has_identity = sources.identity.has_value(),
        .removed_mark = sources.removed,
        .deploying = !sources.downloads.empty(),
        .some_pipeline_serves = some_pipeline_serves(sources.desired),
        .serving_via = via.has_value(),
    });
    s.engines = sources.engines;
    s.update_available = sources.update_available;
    s.update_rolled_back = sources.update_rolled_back;
    if (sources.identity) s.device = status::DeviceView{sources.identity->device_id, sources.identity->device_name};
    s.models = build_model_views(sources, routed_aliases(routed_local_pipelines(working)), root);
    s.transport_connected = transport_connected;
    s.hostname = platform::computer_name();
    s.serve_port = facts::serve_port();
    s.claude_gateway_port = facts::claude_gateway_port();
    s.serve_error = sources.serve_error;
    s.lan_api = sources.lan_api;
    s.gpus = sources.gpus;
    s.routing = sources.routing;
    s.serving_via = std::move(via);
    s.connect_revision = sources.connect_revision;
    s.removed_from_control = removed_from_control(sources.removed, sources.identity.has_value(), root);
    // The order is fixed: fit notes, rollback, port, supervisor. The list is rebuilt on each call,
    // so a condition goes away once its source does.
    std::vector<std::string> conditions = sources.fit_notes;
    if (sources.update_rolled_back) conditions.push_back(status::rolled_back_condition(*sources.update_rolled_back));
    if (auto own_port = own_port_condition()) conditions.push_back(std::move(*own_port));
    if (sources.supervisor_gone) conditions.push_back(std::string(status::kSupervisorGoneCondition));
    s.health = status::build_health(std::move(conditions), status::recent_problems(), now);
    s.route = build_route_view(working, sources.route_preview);
    return s;
}

bool build_status_snapshot(const StatusSources& sources, const std::filesystem::path& root, bool headless,
                           const StatusWatch& status, bool transport_connected, StatusFileState& file) {
    status::StatusSnapshot next =
        make_status_snapshot(sources, root, headless, transport_connected, status::unix_now_secs());
    // The cell must already hold a record, and the comparison has to come before the send, after
    // which the cell would hold the new one.
    const bool changed = *status.snapshot() != next;
    if (!changed && !file.stale) return false;
    std::string text;
    // Rendered before the send, which moves the record away.
    status::write_status_snapshot_pretty(next, text);
    if (changed) status.send(std::move(next));
    // An error code converts to true on failure, so a failed write leaves the file stale. If the
    // next record is unchanged, that build writes the file again, sends nothing and returns false.
    file.stale = static_cast<bool>(status::write_file_unflushed(paths::status_file(root), text));
    return changed;
}

}  // namespace strell_core::daemon
