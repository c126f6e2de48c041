/*
 * Carries one set-up attempt from opening, through the chosen path, to closing. The caller owns
 * the attempt as an optional, where empty means that no set-up is open; each step that changes it
 * also updates or removes the saved copy under `root`. This bookkeeping runs whether or not
 * analytics is allowed: consent only decides if a step hands back an event. Nothing here takes a
 * lock, so calls on the same attempt must not overlap.
 */
#include "core/daemon/setup_tracking.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace strell_core::daemon {

namespace {

// The id comes from the attempt, so the events of one set-up share it; the time is that of the
// step, not the attempt's start.
std::optional<SetupEvent> event_for(std::string_view name, const state::SetupAttempt& attempt,
                                    std::optional<std::string> setup_path, bool analytics_allowed,
                                    const runtime::Clock& clock) {
    if (!analytics_allowed) return std::nullopt;
    return SetupEvent{std::string(name), attempt.id, std::move(setup_path), clock.system_now()};
}

}  // namespace

std::string new_event_id() {
    // A generator must not be used by two threads at once, so each thread keeps its own and no
    // lock is needed.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

state::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                      std::optional<std::uint64_t> config_version_at_start,
                                      const runtime::Clock& clock) {
    state::SetupAttempt attempt;
    attempt.id = new_event_id();
    attempt.device_id = std::move(device_id);
    attempt.started_ms = state::unix_millis(clock.system_now());
    attempt.analytics_at_start = analytics_at_start;
    attempt.config_version_at_start = config_version_at_start;
    return attempt;
}

bool sync_setup_attempt_device(std::optional<state::SetupAttempt>& open, const std::filesystem::path& root,
                               const std::optional<std::string>& device_id) {
    // An empty optional differs from any id, so an id that appears or goes away during the set-up
    // also counts as a change. An equal id costs no file write.
    if (!open || open->device_id == device_id) return false;
    open->device_id = device_id;
    state::save_setup_attempt(root, *open);
    return true;
}

std::optional<SetupEvent> open_setup_attempt(std::optional<state::SetupAttempt>& open,
                                             const std::filesystem::path& root,
                                             const std::optional<std::string>& device_id, bool analytics_allowed,
                                             std::optional<std::uint64_t> config_version,
                                             const runtime::Clock& clock) {
    // Comes before the check for an open attempt, so that reopening the window still refreshes the
    // device id.
    sync_setup_attempt_device(open, root, device_id);
    if (open) return std::nullopt;
    state::SetupAttempt attempt = new_setup_attempt(device_id, analytics_allowed, config_version, clock);
    state::save_setup_attempt(root, attempt);
    // The event copies the attempt's id, so it has to be made before `attempt` is moved from.
    auto event = event_for(kSetupOpenedEvent, attempt, std::nullopt, analytics_allowed, clock);
    open = std::move(attempt);
    return event;
}

std::optional<SetupEvent> choose_setup_path(std::optional<state::SetupAttempt>& open,
                                            const std::filesystem::path& root, std::string_view chosen,
                                            bool analytics_allowed, const runtime::Clock& clock) {
    if (chosen != "local" && chosen != "cloud") return std::nullopt;
    // Choosing "local" twice changes nothing the second time; switching to "cloud" afterwards
    // replaces the saved path and makes another event.
    if (!open || open->setup_path == chosen) return std::nullopt;
    open->setup_path = std::string(chosen);
    state::save_setup_attempt(root, *open);
    return event_for(kSetupPathSelectedEvent, *open, open->setup_path, analytics_allowed, clock);
}

std::optional<SetupEvent> close_setup_attempt(std::optional<state::SetupAttempt>& open,
                                              const std::filesystem::path& root, bool deferred,
                                              bool analytics_allowed, const runtime::Clock& clock) {
    if (!open) return std::nullopt;
    std::optional<SetupEvent> event;
    // Reads the attempt's id, so it must come before the reset.
    if (deferred) event = event_for(kSetupDeferredEvent, *open, std::nullopt, analytics_allowed, clock);
    open.reset();
    state::remove_setup_attempt(root);
    return event;
}

}  // namespace strell_core::daemon
