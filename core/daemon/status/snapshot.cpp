#include "core/daemon/status/snapshot.hpp"

#include <variant>

#include "core/facts.hpp"

namespace strell_core::daemon::status {

std::string default_edition() { return std::string(kHeadlessEdition); }

std::uint16_t default_serve_port() {
    return facts::port_from_env(facts::kServePortVar, facts::kDefaultServePort);
}

void write_status_snapshot(const StatusSnapshot& snapshot, std::string& out) {
    json::Writer w(false);
    json::write(w, snapshot);
    out += w.text();
}

void write_status_snapshot_pretty(const StatusSnapshot& snapshot, std::string& out) {
    json::Writer w(true);
    json::write(w, snapshot);
    out += w.text();
}

boost::json::value status_snapshot_to_value(const StatusSnapshot& snapshot) { return json::to_json_value(snapshot); }

Expected<StatusSnapshot, json::ReadError> read_status_snapshot(std::string_view text) {
    return json::read_text<StatusSnapshot>(text);
}

Phase choose_phase(const PhaseFacts& facts) {
    if (!facts.has_identity || facts.removed_mark) return Phase::NeedsSetup;
    if (facts.deploying) return Phase::Deploying;
    if (facts.some_pipeline_serves || facts.serving_via) return Phase::Serving;
    return Phase::Idle;
}

namespace {

std::optional<std::string> remote_model(const state::Destination& destination) {
    if (const auto* key = std::get_if<state::DestinationKey>(&destination)) {
        if (key->model.empty()) return std::nullopt;
        return key->model;
    }
    if (const auto* peer = std::get_if<state::DestinationPeer>(&destination)) {
        if (peer->device_id.empty() || peer->model.empty()) return std::nullopt;
        return peer->model + " on a peer";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> serving_via(bool local_model_serves,
                                       const std::optional<state::RoutingPolicyDocument>& policy,
                                       const state::Route& personal_route) {
    if (local_model_serves) return std::nullopt;
    if (policy) {
        if (policy->override) return remote_model(*policy->override);
        std::optional<std::string> text = remote_model(policy->default_destination);
        if (text && !policy->rules.empty()) *text += " (routed by policy)";
        return text;
    }
    // The personal peer route names only the peer's address, not a model.
    if (const auto* cloud = std::get_if<state::RouteCloud>(&personal_route)) {
        if (!cloud->model.empty()) return cloud->model;
    }
    return std::nullopt;
}

}  // namespace strell_core::daemon::status
