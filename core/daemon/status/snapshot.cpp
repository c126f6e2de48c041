/*
 * Writes the status record as JSON text or as a value tree, reads it back, and derives two things
 * that go into it: the device's phase and the sentence about a rolled-back update. Both text
 * writers append, so whatever the caller's string already holds stays in front. Nothing here keeps
 * state between calls.
 */
#include "core/daemon/status/snapshot.hpp"

#include <variant>

#include "core/settings/facts.hpp"
#include "core/base/rfc3339.hpp"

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

StatusSnapshot read_status_snapshot_at(const json::detail::Src& at) { return json::Codec<StatusSnapshot>::read(at); }

// The first rule that matches wins: a device with an identity that is deploying while another
// pipeline serves reads Deploying, and the removed mark hides both.
Phase choose_phase(const PhaseFacts& facts) {
    if (!facts.has_identity || facts.removed_mark) return Phase::NeedsSetup;
    if (facts.deploying) return Phase::Deploying;
    if (facts.some_pipeline_serves || facts.serving_via) return Phase::Serving;
    return Phase::Idle;
}

std::string rolled_back_condition(const RolledBackUpdate& rolled) {
    std::string text = "the update to " + rolled.version + " failed and was rolled back to " +
                       rolled.back_to;
    // The optional is tested, not the number, so a recorded 0 is still written as a time.
    if (rolled.at)
        text += " at " + format_rfc3339_utc(std::chrono::sys_seconds(std::chrono::seconds(*rolled.at)));
    return text + "; this device won't take " + rolled.version + " again";
}

}  // namespace strell_core::daemon::status
