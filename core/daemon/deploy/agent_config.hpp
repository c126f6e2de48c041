#pragma once
// The agent configuration: the JSON object with which Control sets up the
// device beyond its models. Sent as the agent_config of UPDATE_AGENT_CONFIG
// and once at registration as the session's first_config.
//
//   member or pointer              effect
//   "routing"                      a Route; replaces the routing (absent, null: kept)
//   "routing_policy"               a policy document; null clears it, absent keeps it
//   "/routing_policy/revision"     recorded with a refused routing
//   "/telemetry/interval_seconds"  non-negative integer or null; anything else refuses
//   "/peer_serving/enabled"        boolean; absent or not a boolean: off
//   "/analytics/enabled"           boolean; absent or not a boolean: off
//   "/analytics/generation"        non-negative integer; anything else clears it
//   schema_version, transport,     the device session, read again by
//   routes, created_unix           on_agent_config_update
//   identity                       always replaced by the device's own
//
// A refused routing or policy changes neither, is kept as routing_refused
// and fails the command, yet the rest of the configuration still applies.

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>

#include "core/daemon/deploy/fold.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"

namespace strell_core::daemon {

// The fold's UPDATE_AGENT_CONFIG step: puts the configuration's settings into
// `desired`. A configuration that is not an object has every member absent.
Result<FoldResult> fold_agent_config(state::DesiredState& desired, const boost::json::value& config);

// Replaces the device session with the one the configuration describes
// (filled with the device's identity, which it always keeps) and writes it
// to session.json. True when the control session must be reopened: the
// transport or a key expression changed. False, with a warning, without a
// session or when the configuration holds no readable session; false, with
// an error, when session.json can't be written (the session stays as it was).
// The configuration is filled in place.
bool on_agent_config_update(const std::filesystem::path& root, boost::json::value& config,
                            std::optional<state::Session>& session);

// Applies the settings Control sent at registration once: takes first_config
// out of the session, folds it as an agent configuration into `desired` and
// saves the session without it. The new desired state (already saved), or
// none when there were no settings or the fold refused them. When only the
// desired state's save failed, the settings stay in the session and in
// session.json, to be applied at the next start.
std::optional<state::DesiredState> apply_registration_settings(const std::filesystem::path& root,
                                                               state::Session& session,
                                                               const state::DesiredState& desired);

}  // namespace strell_core::daemon
