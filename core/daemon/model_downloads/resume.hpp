#pragma once
// Restarting the downloads that the end of the previous run cut short: every
// desired model not installed gets its download again. So that an agent that
// keeps crashing (perhaps over a download) doesn't start the same downloads on
// every restart, restarts after an unclean exit are counted in
// state/downloads-resumed, and once three fall within the window the next is
// held back until the oldest of them has left it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/model_downloads/registry.hpp"
#include "core/daemon/model_downloads/on_disk.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon::model_downloads {

inline constexpr std::string_view kResumeMarkerFile = "downloads-resumed";

struct ResumeSettings {
    // A counted restart stays recent this long.
    std::uint64_t window_secs = kRecentResumeWindowSecs;
    // This many recent ones hold the next counted restart back.
    std::size_t limit = 3;
};

// A held-back restart: when the main loop tries again, and that moment as
// Unix seconds for the status's retry_at.
struct ResumeHold {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::uint64_t> retry_at;
};

// The marker's times, one per line; lines that aren't a number are skipped.
std::vector<std::uint64_t> read_resume_times(std::string_view text);

// What the restart works on; the main loop's own state, lent for the call.
struct ResumeScope {
    const std::filesystem::path& root;
    const state::DesiredState& desired;
    bool onboarded = false;
    bool removed_from_control = false;
    DownloadRegistry& registry;
    const DownloadContext& launch;
    ResumeHold& hold;
    const runtime::Clock& clock;
    ResumeSettings settings;
};

// `counts`: this restart follows an unclean exit (or a hold's deadline) and
// counts towards the guard.
boost::asio::awaitable<void> resume_interrupted_downloads(ResumeScope scope, bool counts);

}  // namespace strell_core::daemon::model_downloads
