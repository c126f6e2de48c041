#pragma once
// The desktop's list of coding tools: one row per tool with its connection
// state, its model, the changes waiting for the app to close and whether the
// connect prompt still offers it, joined from the journal's descriptions of
// the tools, pending.json, paused.json, invitations.json and the models of
// the agent's status. Also the map of serving names to display names that
// the rows, the command line's connect and the telemetry step share.
//
// Blocking work (the tools' files, the process table): run it on the
// blocking pool.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/serving_model.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/base/result.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon::status {

// One tool on the desktop's apps page; the page reads the members by these
// names.
struct ToolRow {
    std::string id;
    std::string name;
    bool installed = false;
    // "connected", "edited", "missing", "unreadable", "paused" or "off".
    std::string_view state;
    std::optional<std::string> model;
    std::string summary;
    bool picks_model = false;
    std::vector<std::string> pending;  // one text per waiting change, in file order
    bool waiting_connect = false;
    bool waiting_disconnect = false;
    std::optional<std::string> note;  // the routing note, for a connected tool only
    bool invitations_off = false;
    friend bool operator==(const ToolRow&, const ToolRow&) = default;
};

// The rows in the registry's order, one per tool (its projects make none),
// from the journal records of the data root and the agent's latest status.
// Fails only when the records can't be listed, with the error's text.
// Without a desired state the rows still come, without notes and with no
// model serving.
Expected<std::vector<ToolRow>, std::string> connected_tool_rows(const std::filesystem::path& data_root,
                                                                const StatusSnapshot& snapshot);

// Adds each language model of the status that has a display name and a
// desired pipeline, under its serving name (the status's alias, else the
// name its pipeline serves or served under); a later model replaces an
// earlier one of the same name. Whether it serves now isn't looked at.
void collect_serving_models(connect::DisplayNames& names, std::span<const ModelView> models,
                            const state::DesiredState& desired);

// The names a tool can be connected to, from the status's models.
connect::DisplayNames connect_model_choices(const StatusSnapshot& snapshot, const state::DesiredState& desired);

}  // namespace strell_core::daemon::status
