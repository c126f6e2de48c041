#pragma once
// The set-up attempt: opened when the set-up window opens, given the path the
// user chose, and closed when the window closes. It ties the analytics events
// of one set-up together and survives restarts in state/setup-attempt.json.
// It is bookkeeping only: every failure is logged by the file routines and
// otherwise ignored, and nothing here ever holds up the set-up.
//
// Each step returns the analytics event it made when analytics may be sent
// (the caller's consent test), else none; the caller queues what it gets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/state/setup_attempt.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kSetupOpenedEvent = "strell_setup_opened";
inline constexpr std::string_view kSetupPathSelectedEvent = "device_setup_path_selected";
inline constexpr std::string_view kSetupDeferredEvent = "device_setup_deferred";

struct SetupEvent {
    std::string name;
    std::string attempt_id;  // the workflow attempt id
    std::optional<std::string> setup_path;  // the chosen path, on the path event only
    std::chrono::system_clock::time_point at;
    friend bool operator==(const SetupEvent&, const SetupEvent&) = default;
};

// A random version-4 UUID, lower-case hex in 8-4-4-4-12 groups.
std::string new_event_id();

// A fresh attempt: a new id, started now, no path chosen yet.
state::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                      std::optional<std::uint64_t> config_version_at_start,
                                      const runtime::Clock& clock);

// Keeps the open attempt's device id equal to `device_id`, saving it when it
// changed. True when it changed.
bool sync_setup_attempt_device(std::optional<state::SetupAttempt>& open, const std::filesystem::path& root,
                               const std::optional<std::string>& device_id);

// Stamps the device id on the open attempt; when none is open, opens and saves
// a new one. Opening again continues the same attempt and makes no event.
std::optional<SetupEvent> open_setup_attempt(std::optional<state::SetupAttempt>& open,
                                             const std::filesystem::path& root,
                                             const std::optional<std::string>& device_id, bool analytics_allowed,
                                             std::optional<std::uint64_t> config_version,
                                             const runtime::Clock& clock);

// Records "local" or "cloud" (exactly) on the open attempt; other texts, no
// open attempt, or the path already chosen do nothing.
std::optional<SetupEvent> choose_setup_path(std::optional<state::SetupAttempt>& open,
                                            const std::filesystem::path& root, std::string_view chosen,
                                            bool analytics_allowed, const runtime::Clock& clock);

// Forgets the open attempt and removes its file; a deferred set-up makes an
// event first.
std::optional<SetupEvent> close_setup_attempt(std::optional<state::SetupAttempt>& open,
                                              const std::filesystem::path& root, bool deferred,
                                              bool analytics_allowed, const runtime::Clock& clock);

}  // namespace strell_core::daemon
