/*
 * Supplies the build's version and the status record that readers see before the first publish;
 * fields not set here keep StatusSnapshot's own defaults.
 */
#include "core/daemon/api/status_cell.hpp"

namespace strell_core::daemon {

std::string_view agent_version() { return STRELL_VERSION; }

status::StatusSnapshot default_status_snapshot(bool headless) {
    status::StatusSnapshot s;
    s.version = std::string(agent_version());
    s.edition = std::string(headless ? status::kHeadlessEdition : status::kDesktopEdition);
    s.phase = status::Phase::NeedsSetup;
    s.serve_port = status::default_serve_port();
    return s;
}

}  // namespace strell_core::daemon
