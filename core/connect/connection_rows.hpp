#pragma once
// Each coding tool's connections as people read them: one description per
// tool and per project folder a tool is connected for, with its state, its
// status text, where it was written and the model it selects. The command
// line's listing, `disconnect --all` and the desktop's apps list are built
// from these. Also the note on what the routing policy does with a connected
// tool's requests.
//
// Reads used.json and sessions.json of the connect state folder and asks the
// tools whether they are installed: blocking work for the blocking pool. No
// connect.lock is taken; the records are read as the caller listed them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/state/routing_policy.hpp"

namespace strell_core::connect {

// What a description stands for, in the byte values the desktop's rows keep.
enum class RowState : std::uint8_t {
    Connected = 0,
    Edited = 1,
    Missing = 2,
    Unreadable = 3,
    NotConnected = 255,
};

// One connection of one tool.
struct ToolRow {
    const ToolIntegration* tool = nullptr;
    std::optional<std::filesystem::path> project;  // none: the tool's user-wide settings
    std::string text;                              // the status text; empty for an installed tool not connected
    std::string location;                          // the tool's connected_location
    std::optional<std::string> model;              // what the written settings select
    RowState row_state = RowState::NotConnected;
};

// What a description of a connection whose config file is gone tells
// someone to do, after "Its config file is missing; ": the desktop's rows
// (the default) point at the tool's switch; the command line names its
// commands for the tool and project.
using RewriteAdvice =
    std::function<std::string(const ToolIdentity& tool, const std::optional<std::filesystem::path>& project)>;

// Walks the registry: for each tool, its user-wide description first (also
// when nothing is connected), then one per project folder in the order of
// their first records. `serving`: the models serving now, none when the
// caller couldn't learn them. Never fails.
std::vector<ToolRow> describe_tool_connections(const std::filesystem::path& data_root,
                                               std::span<const ListedRecord> records,
                                               std::optional<std::span<const ServingModel>> serving,
                                               const DisplayNames& names, const RewriteAdvice& rewrite = {});

// What the routing policy does with the tool's requests that the user should
// know, judged from the cloud providers it can send them to (the override
// alone when there is one); none when nothing of it matters for the tool.
std::optional<std::string> routing_note_for_tool(const ToolIdentity& tool,
                                                 const state::RoutingPolicyDocument& policy);

}  // namespace strell_core::connect
