#pragma once
// What the agent works out once at start-up, before its tasks run: which of
// the desired pipelines have their model on disk and should serve, which
// interrupted downloads to pick up again (and whether crashes have come too
// often to try), and how long the control session has been failing to open.
//
// A model file counts only when it is complete. Downloads write the file's
// full length into a note `<model file>.size` beside it, so a file cut short
// by a crash is told apart from a finished one and gets resumed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

// Resumes within this many seconds count as recent; three recent resumes mean
// the downloads themselves may be what keeps crashing the agent.
inline constexpr std::uint64_t kRecentResumeWindowSecs = 600;

// Sets the in-memory installed and running marks of every pipeline: installed
// when its model name is a safe file name and the model is present in the
// models folder of `root`; running when installed, of a served kind and with
// serving settings.
void mark_installed_and_running(state::DesiredState& desired, const std::filesystem::path& root);

// True for a folder-form model (a folder holding a regular config.json) and for
// a non-empty regular file whose size note agrees with its length. A missing,
// unreadable or garbled note is written afresh and the file counts as present.
// Every other failure reads as absent; it never fails.
bool model_present(const std::filesystem::path& path);

// Writes the file's current length, in plain decimal digits, as its size note.
Result<void> write_size_note(const std::filesystem::path& model_file);

struct ResumeCandidate {
    std::string pipeline_id;
    std::string model_name;
    friend bool operator==(const ResumeCandidate&, const ResumeCandidate&) = default;
};

// The pipelines whose model is not installed and whose name is safe to use as
// a file name, in the desired state's order, of every kind.
std::vector<ResumeCandidate> resume_candidates(const std::vector<state::PipelineEntry>& pipelines);

// Removes, keeping the order of the rest, every candidate whose pipeline id is
// a key of `skip` (any set or map keyed by text).
template <class Set>
void drop_known_downloads(std::vector<ResumeCandidate>& candidates, const Set& skip) {
    std::erase_if(candidates, [&](const ResumeCandidate& c) { return skip.count(c.pipeline_id) != 0; });
}

// The resume times (Unix seconds) no later than `now` and less than the
// window old, in their order.
std::vector<std::uint64_t> recent_resume_times(std::span<const std::uint64_t> times, std::uint64_t now);

// How long the control session has been failing to open: the first call after
// a clear notes the start and returns zero; later calls return the time since
// then (zero when `clock` reads earlier than the start). Process-wide.
std::chrono::steady_clock::duration connect_elapsed(const runtime::Clock& clock);
// Forgets the start, once a session has opened.
void clear_connect_start();

}  // namespace strell_core::daemon
