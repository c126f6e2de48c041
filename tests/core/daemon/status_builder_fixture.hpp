/*
 * Builds pipeline entries, backup destinations and a routing policy as plain values, so that a
 * test can spell out a desired state in a few lines. The pipeline helpers' results go into a
 * pipelines list; the backup helpers' results go to status_policy, which joins them to a default
 * destination. Nothing is kept between calls.
 */
#pragma once
// Pipelines and policies for the status builder's tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state/desired.hpp"

namespace builder_fixture {

namespace state = strell_core::state;

// The model is set to serve only when serving_alias is given. That is separate from `installed`,
// so an entry can be set to serve and not yet installed.
inline state::PipelineEntry language_model(std::string id, std::string file, bool installed,
                                           std::optional<std::string> serving_alias = std::nullopt) {
    state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = std::move(file);
    if (serving_alias) lm.serving = state::Serving{*serving_alias, {}};
    return state::PipelineEntry{lm, installed, false};
}

// The names derive from the id: speech("s1", true, true, 9001) gives the file "s1.bin", the alias
// "s1-stt" and port 9001. The port is dropped when `serving` is false.
inline state::PipelineEntry speech(std::string id, bool installed, bool serving,
                                   std::optional<std::uint16_t> port = std::nullopt) {
    state::AudioTranscriber stt;
    stt.pipeline_id = id;
    stt.model_name = id + ".bin";
    if (serving) stt.serving = state::SttServing{id + "-stt", {}, port};
    return state::PipelineEntry{stt, installed, false};
}

inline state::PipelineEntry classifier(std::string id, bool installed, bool running) {
    state::ImageClassifier c;
    c.pipeline_id = id;
    c.model_name = id + ".onnx";
    return state::PipelineEntry{c, installed, running};
}

inline state::BackupDestination device_backup(std::optional<std::string> pipeline_id, std::string model) {
    return state::BackupDevice{std::move(pipeline_id), std::move(model), std::nullopt};
}

inline state::BackupDestination key_backup(std::string provider, std::string model) {
    return state::BackupKey{"key-1", std::move(provider), std::move(model), std::nullopt};
}

inline state::BackupDestination peer_backup(std::string model, std::optional<std::string> endpoint) {
    return state::BackupPeer{"dev-peer", std::move(model), std::move(endpoint), std::nullopt};
}

inline state::Rule some_rule() {
    state::Rule r;
    r.id = "r1";
    r.to = state::DestinationDevice{};
    return r;
}

// The backups keep the order given, which the route tests rely on.
inline state::RoutingPolicyDocument status_policy(state::Destination default_destination,
                                           std::vector<state::BackupDestination> backups = {}) {
    state::RoutingPolicyDocument p;
    p.policy_id = "pol-1";
    p.revision = "7";
    p.default_destination = std::move(default_destination);
    p.default_backups = std::move(backups);
    return p;
}

}  // namespace builder_fixture
