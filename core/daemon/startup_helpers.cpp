/*
 * Marks the desired pipelines from what is on disk, and times how long no control session has
 * opened. The two jobs share nothing; the timer's start sits in one process-wide cell whose mutex
 * lets different threads read and clear it.
 */
#include "core/daemon/startup_helpers.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/settings/paths.hpp"

namespace strell_core::daemon {

namespace fs = std::filesystem;

namespace {

bool served_kind(const state::Pipeline& p) {
    return std::holds_alternative<state::LanguageModel>(p) || std::holds_alternative<state::AudioTranscriber>(p);
}

struct ConnectStart {
    std::mutex mu;
    std::optional<runtime::Clock::SteadyTime> start;
};

ConnectStart& connect_start() {
    static ConnectStart cell;
    return cell;
}

}  // namespace

void mark_installed_and_running(state::DesiredState& desired, const fs::path& root) {
    const fs::path models = paths::models_dir(root);
    for (auto& entry : desired.pipelines) {
        const std::string& name = state::model_name(entry.pipeline);
        // The name becomes part of a path, so one that fails the check never reaches the disk
        // lookup. Both marks are cleared, as earlier values may still be set.
        if (!state::is_safe_model_name(name)) {
            entry.installed = false;
            entry.running = false;
            continue;
        }
        entry.installed = model_present(models / name);
        entry.running = entry.installed && served_kind(entry.pipeline) && state::has_serving_settings(entry.pipeline);
    }
}

std::chrono::steady_clock::duration connect_elapsed(const runtime::Clock& clock) {
    auto& cell = connect_start();
    std::lock_guard lock(cell.mu);
    const auto now = clock.now();
    if (!cell.start) cell.start = now;
    // A start later than `now`, possible when calls pass different clocks, gives zero instead of a
    // negative duration.
    if (now < *cell.start) return std::chrono::steady_clock::duration::zero();
    return now - *cell.start;
}

void clear_connect_start() {
    auto& cell = connect_start();
    std::lock_guard lock(cell.mu);
    cell.start.reset();
}

}  // namespace strell_core::daemon
