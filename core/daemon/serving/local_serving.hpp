#pragma once
// What this device serves locally. A language model serves when it is set to
// serve (installed, with serving settings of its own) or when the routing
// policy names it as a backup on this device: such a routed model is served
// under the name the policy gives it. These helpers derive the routed
// models, their names and the id-to-alias table the gateway reads; all are
// pure functions of the desired state with its installed marks.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/desired.hpp"
#include "core/transport/model_status.hpp"

namespace strell_core::daemon {

// One backup on this device that names a pipeline and a model. The views
// point into the desired state they came from.
struct RouteDestination {
    std::string_view pipeline_id;
    std::string_view model;
};

// The device backups among the first backups routing tries, in policy order,
// that name a pipeline and a model that is not empty. None without a policy.
std::vector<RouteDestination> route_destinations_iter(const state::DesiredState& desired);

struct RoutedPipeline {
    const state::PipelineEntry* pipeline;  // into the desired state it came from
    std::string alias;                     // the policy's name for it
};

// Installed language models without serving settings that a backup names,
// each under the backup's model name. One pair per pipeline and per alias
// (the first backup wins), and never under a name that a model set to serve
// already has.
std::vector<RoutedPipeline> routed_local_pipelines(const state::DesiredState& desired);

std::set<std::string> routed_local_aliases(const state::DesiredState& desired);

// Pipeline id to routed alias.
std::map<std::string, std::string> routed_aliases(const std::vector<RoutedPipeline>& routed);

// An image or audio classifier: these serve whenever they are installed.
bool is_classifier(const state::Pipeline& p);

// Some installed pipeline is set to serve or is a classifier, or the routing
// sends requests to a model here: the engines have something to run.
bool engines_have_work(const state::DesiredState& desired);

// Installed, a language model, with serving settings.
bool is_set_to_serve(const state::PipelineEntry& entry);

// Some language model is set to serve or is routed here. Installed speech
// and classifier models do not count.
bool has_local_serving(const state::DesiredState& desired);

// Whether `entry` serves now: installed, and a classifier, or a language
// model with serving settings, or the one speech model that serves (the
// lowest pipeline id among the installed speech models with serving
// settings: only one runs at a time).
bool pipeline_serves_model(const state::DesiredState& desired, const state::PipelineEntry& entry);

// The entry's whole model-status record: its installed and running flags,
// whether it serves (then with its port and alias), and whether routing uses
// it as a local backup (then with the routed alias unless it serves). The
// load members are the engine's to fill.
transport::ModelStatus model_status_record(const state::DesiredState& desired, const state::PipelineEntry& entry);

// Pipeline id to the name the gateway serves it under: backups whose
// pipeline serves map to its serving alias, routed pipelines to their
// routed alias (which wins).
std::unordered_map<std::string, std::string> local_alias_map(const state::DesiredState& desired);

}  // namespace strell_core::daemon
