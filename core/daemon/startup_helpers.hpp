#pragma once
// What the agent works out once at start-up, before its tasks run: which of
// the desired pipelines have their model on disk and should serve, and how
// long the control session has been failing to open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/clock.hpp"
#include "core/daemon/model_downloads/on_disk.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

// Sets the in-memory installed and running marks of every pipeline: installed
// when its model name is a safe file name and the model is present in the
// models folder of `root`; running when installed, of a served kind and with
// serving settings.
void mark_installed_and_running(state::DesiredState& desired, const std::filesystem::path& root);

// Shared with the model downloads.
using model_downloads::drop_known_downloads;
using model_downloads::kRecentResumeWindowSecs;
using model_downloads::model_present;
using model_downloads::parse_decimal_text;
using model_downloads::recent_resume_times;
using model_downloads::resume_candidates;
using model_downloads::ResumeCandidate;
using model_downloads::write_size_note;

// How long the control session has been failing to open: the first call after
// a clear notes the start and returns zero; later calls return the time since
// then (zero when `clock` reads earlier than the start). Process-wide.
std::chrono::steady_clock::duration connect_elapsed(const runtime::Clock& clock);
// Forgets the start, once a session has opened.
void clear_connect_start();

}  // namespace strell_core::daemon
