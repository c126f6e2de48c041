#pragma once
// What one look at a serving model tells `models serve --wait`: it answers,
// it failed to load since the wait asked for the load, it needs to be asked
// to load, or the wait goes on.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/daemon/status/snapshot.hpp"

namespace tarnwick::models {

// What the wait has done so far.
struct LoadWait {
    // When it asked the agent to load the model (wall-clock seconds since
    // 1970); none while it hasn't.
    std::optional<double> requested_at;
};

namespace load_verdict {
struct Loaded {};
struct Failed {
    std::string reason;
};
struct NeedsLoad {};
struct KeepWaiting {};
}  // namespace load_verdict

using LoadVerdict =
    std::variant<load_verdict::Loaded, load_verdict::Failed, load_verdict::NeedsLoad, load_verdict::KeepWaiting>;

// "its engine gave no reason": a failed load's reason when the engine told none.
std::string_view no_reason_text();

// Before the load was asked for, an idle or failed model needs it. After,
// only a state the engine has dated counts, and a failure only when it is no
// older than the request: the failure that made the model idle again before
// the wait began is not this load's.
LoadVerdict load_wait_verdict(const strell_core::daemon::status::ModelView& model, const LoadWait& wait);

}  // namespace tarnwick::models
