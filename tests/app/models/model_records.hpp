/*
 * Builds the device models, status snapshots and catalogue offers that the model tests feed to
 * lookups and scripted agents. A test starts from an installed language or speech model and passes
 * it by value through helpers that each return a changed copy, then gathers the results into a
 * snapshot.
 */
#pragma once
// Device models and catalogue entries as the model commands' tests write
// them: a language model has settings, a speech model none.

#include <optional>
#include <string>
#include <vector>

#include "core/control/offers.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/status/snapshot.hpp"

namespace model_records {

namespace st = strell_core::daemon::status;

// An installed language model "<id>.gguf", not serving.
inline st::ModelView language_model(std::string id) {
    st::ModelView m;
    m.pipeline_id = id;
    m.model_name = id + ".gguf";
    m.installed = true;
    m.settings = strell_core::state::ModelSettings{};
    return m;
}

inline st::ModelView speech_model(std::string id) {
    st::ModelView m;
    m.pipeline_id = id;
    m.model_name = id + ".bin";
    m.installed = true;
    return m;
}

inline st::ModelView named(st::ModelView m, std::string display_name) {
    m.display_name = std::move(display_name);
    return m;
}

// The alias becomes the pipeline id, so a model that also has a display name prints as "Qwen (p1)
// [p1]". Any alias set earlier is lost.
inline st::ModelView serving(st::ModelView m) {
    m.serving = true;
    m.alias = m.pipeline_id;
    return m;
}

inline st::ModelView in_state(st::ModelView m, st::LoadState state, std::optional<double> since = std::nullopt,
                              std::optional<std::string> error = std::nullopt) {
    m.state = state;
    m.state_since = since;
    m.load_error = std::move(error);
    return m;
}

// Starts from the daemon's default snapshot, so a test states just the models.
inline st::StatusSnapshot snapshot_of(std::vector<st::ModelView> models) {
    st::StatusSnapshot s = strell_core::daemon::default_status_snapshot(true);
    s.models = std::move(models);
    return s;
}

inline strell_core::control::AvailableModel offer(std::string id, std::string name, std::string type,
                                                  std::uint64_t size, std::string file) {
    return {std::move(id), std::move(name), std::move(type), size, std::move(file)};
}

}  // namespace model_records
