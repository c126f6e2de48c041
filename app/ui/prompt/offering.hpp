#pragma once
// Offering the connect prompt: a watch thread that compares the coding
// tools' process ids at every period and, when a tool that may be offered
// starts a new process, records the showing in the invitation store and
// opens the prompt's bubble. The first pass in which a tool may be offered
// only notes what already runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/ui.hpp"
#include "core/connect/integration.hpp"
#include "core/daemon/status/snapshot.hpp"

namespace tarnwick::ui::prompt {

// What a connection from the prompt points a tool at, under which data root.
struct ConnectTarget {
    strell_core::connect::ServingNow serving;
    std::filesystem::path root;
};
ConnectTarget prompt_connect_target(const std::filesystem::path& root,
                                    const strell_core::daemon::status::StatusSnapshot& snapshot);

// Whole seconds since 1970 by the system clock; 0 before.
std::uint64_t now_seconds();

// The tool may be offered now: no journal record of it, the device set up,
// the tool installed, no prompt in progress, its invitation record allows
// it, it is ready and something serves that it could use.
bool may_offer_prompt(const std::filesystem::path& root, const strell_core::daemon::status::StatusSnapshot& snapshot,
                      const strell_core::connect::ToolPresence& tool, std::uint64_t now);

enum class OfferAnswer { Shown, Busy, NotOffered };
OfferAnswer offer_connect_prompt(App& app, std::string_view tool_id);

// The watch's memory: per tool id, the process ids of the previous pass;
// none while the tool may not be offered.
using AppStartMemory = std::map<std::string, std::optional<std::vector<std::uint32_t>>, std::less<>>;

// One pass over the watched tools (OpenCode, Claude, Codex); ends early once
// a prompt is in progress.
void watch_pass(App& app, AppStartMemory& memory);
// The watch thread's body: passes a period apart, none while a prompt is in
// progress. Returns only when the prompt's threads are ended.
void watch_app_starts(App& app);
// Starts the watch on a thread of its own.
void start_app_start_watch(App& app);

}  // namespace tarnwick::ui::prompt
