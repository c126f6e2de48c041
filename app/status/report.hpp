#pragma once
// The status as `tarnwick status` shows it: the text report, and the JSON
// form that `--json` prints and the diagnostics file carries.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/status/wording.hpp"

namespace tarnwick::status {

// What `--json` prints when no status is known at all.
inline constexpr std::string_view kNothingKnownJson = R"({"running":false})";

// The phase by its type name: "NeedsSetup", "Idle", "Deploying", "Serving".
std::string phase_name(st::Phase phase);

// Whether Control's API answered this device just now. The control link is
// the Zenoh session, which can stay up while the API is down (and the other
// way round): the report says which of the two is.
struct ControlApiCheck {
    bool reachable = false;
    std::string error;  // why not, when not
};

// The text report. `last_known_age` is none for a snapshot from the running
// agent; for one read back from the status file it is how old that file is
// ("12s ago", "age unknown"). The session under `root` is read for the
// Control address when it isn't the built-in one. `api`, when checked, adds
// its line after the control link's. `not_answering`: the agent runs but
// didn't answer, so the state shown is its last known one.
void print_status_report(const st::StatusSnapshot& snapshot, const std::optional<std::string>& last_known_age,
                         const std::filesystem::path& root, std::ostream& out, Now now,
                         const std::optional<ControlApiCheck>& api = std::nullopt, bool not_answering = false);

// The snapshot's JSON object with "control_api" ({"reachable"} and, when
// not, "error") when checked, and "running" added as its last member.
boost::json::value status_json(const st::StatusSnapshot& snapshot, bool running,
                               const std::optional<ControlApiCheck>& api = std::nullopt);

}  // namespace tarnwick::status
