/*
 * Renders a status snapshot in two forms, text lines for a person and a JSON object for programs.
 * Both take the snapshot as given and ask no agent; the caller supplies whether it is live, how
 * old it is and what the API check found. The text form also reads the stored session for the
 * Control address, so it touches the disk while printing.
 */
#include "app/status/report.hpp"

#include <ostream>

#include "core/daemon/status/debug.hpp"
#include "core/platform/app_identity.hpp"
#include "core/settings/service_addresses.hpp"
#include "core/state/session.hpp"

namespace tarnwick::status {

namespace {

// Control's address when this device was enrolled with another than the
// built-in one; an unreadable session counts as none.
std::optional<std::string> other_control_address(const std::filesystem::path& root) {
    // Two cases lead to none here: the load failed, or it worked and found no session.
    auto session = strell_core::state::load_session(root);
    if (!session || !*session) return std::nullopt;
    const std::string& url = (*session)->identity.api_url;
    if (url == strell_core::kDefaultApiBase) return std::nullopt;
    return url;
}

// The stopped test comes first, so the kind matters just for a running engine: "classify" then
// reads "loaded", other kinds "running".
std::string_view engine_word(const st::EngineHealth& engine) {
    if (!engine.running) return "stopped";
    return engine.kind == "classify" ? "loaded" : "running";
}

}  // namespace

// Derived from the phase's JSON name, so the text report and the JSON can't drift apart.
std::string phase_name(st::Phase phase) { return st::camel_case(strell_core::json::name_of(phase)); }

void print_status_report(const st::StatusSnapshot& s, const std::optional<std::string>& last_known_age,
                         const std::filesystem::path& root, std::ostream& out, Now now,
                         const std::optional<ControlApiCheck>& api, bool not_answering) {
    const std::string_view command = strell_core::platform::kCommandName;
    // The age alone decides which heading is used, and `not_answering` counts only when there is
    // one. An age of "12s ago" with it false gives "(not running)" and then "last known state (12s
    // ago)" with the phase.
    if (!last_known_age) {
        out << command << " " << s.version << " " << s.edition << " (" << phase_name(s.phase) << ")\n";
    } else {
        out << command << " " << s.version << " " << s.edition << (not_answering ? " (not answering)\n" : " (not running)\n");
        out << "  last known state (" << *last_known_age << "): " << phase_name(s.phase) << "\n";
    }
    // What the agent's log says at its start, said where the user looks.
    if (s.phase == st::Phase::NeedsSetup)
        out << "  next: register this device with `"
            << strell_core::platform::program_invocation("register --registration-key <KEY>") << "`, or sign in with `"
            << strell_core::platform::program_invocation("setup") << "`\n";
    if (s.serving_via) out << "  serving via: " << *s.serving_via << " (no model serves on this device)\n";
    // The link, API and Control address lines all depend on a device, so an API check passed with
    // a deviceless snapshot prints nothing.
    if (s.device) {
        out << "  device: " << s.device->name.value_or("unnamed") << " (" << s.device->device_id << ")\n";
        out << "  control link: " << (s.transport_connected ? "connected" : "disconnected") << "\n";
        if (api) {
            if (api->reachable) out << "  control API: reachable\n";
            else out << "  control API: unreachable (" << api->error << ")\n";
        }
        if (auto control = other_control_address(root)) out << "  control: " << *control << "\n";
    }
    // A gateway that never bound has no address to give: the line says why.
    if (s.serve_error) out << "  local API: not listening (" << *s.serve_error << ")\n";
    else out << "  local API: http://localhost:" << s.serve_port << "/v1\n";
    if (s.lan_api) out << "  network API: " << *s.lan_api << "\n";
    if (s.gpus) out << "  gpu: " << gpu_summary(*s.gpus) << "\n";
    for (const auto& model : s.models) out << "  model " << describe_model_state(s, model, now) << "\n";
    for (const auto& engine : s.engines) {
        out << "  " << engine.kind << ": " << engine_word(engine) << " " << st::debug_string(engine.models);
        if (engine.build) out << " (" << *engine.build << ")";
        out << "\n";
    }
    if (s.update_available) out << "  update available: " << *s.update_available << "\n";
    print_health_block(s.health, root, out, now);
}

boost::json::value status_json(const st::StatusSnapshot& snapshot, bool running,
                               const std::optional<ControlApiCheck>& api) {
    // The snapshot's value must be a JSON object, since as_object throws on another kind. emplace
    // leaves an existing key alone, so the snapshot must not bring its own "control_api" or
    // "running".
    boost::json::value v = st::status_snapshot_to_value(snapshot);
    if (api) {
        // A check that timed out after 3 seconds becomes {"reachable":false,"error":"no answer
        // within 3 s"}; a good one has no "error" member. Without a check the whole key is absent,
        // which tells "not asked" from "unreachable".
        boost::json::object check{{"reachable", api->reachable}};
        if (!api->reachable) check.emplace("error", api->error);
        v.as_object().emplace("control_api", std::move(check));
    }
    v.as_object().emplace("running", running);
    return v;
}

}  // namespace tarnwick::status
