/*
 * Judges one snapshot of a model without keeping state, so the caller must record the request time
 * in LoadWait between looks.
 */
#include "app/models/load_wait.hpp"

namespace tarnwick::models {

namespace st = strell_core::daemon::status;

std::string_view no_reason_text() { return "its engine gave no reason"; }

LoadVerdict load_wait_verdict(const st::ModelView& model, const LoadWait& wait) {
    if (!wait.requested_at) {
        if (model.state == st::LoadState::Loaded) return load_verdict::Loaded{};
        if (model.state == st::LoadState::Idle || model.state == st::LoadState::Failed) return load_verdict::NeedsLoad{};
        return load_verdict::KeepWaiting{};
    }
    if (model.state == st::LoadState::Loaded) return load_verdict::Loaded{};
    // With a request at 100.0, a failure dated 95.0 or undated keeps the wait going; one dated
    // 100.0 ends it.
    if (model.state == st::LoadState::Failed && model.state_since && *model.state_since >= *wait.requested_at)
        return load_verdict::Failed{model.load_error ? *model.load_error : std::string(no_reason_text())};
    return load_verdict::KeepWaiting{};
}

}  // namespace tarnwick::models
