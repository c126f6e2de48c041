#pragma once
// What the models folder says about a model: whether it is whole on disk,
// read from the size note a download writes beside it, and which desired
// models are missing so that their downloads are picked up again.
//
// A model file counts only when it is complete. Downloads write the file's
// full length into a note `<model file>.size` beside it, so a file cut short
// by a crash is told apart from a finished one and gets resumed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon::model_downloads {

// Resumes within this many seconds count as recent; three recent resumes mean
// the downloads themselves may be what keeps crashing the agent.
inline constexpr std::uint64_t kRecentResumeWindowSecs = 600;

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

// The pipelines whose name is safe to use as a file name and whose model is
// not installed, or whose deploy still waits for its answer (the run ended
// between the file's arrival and the answer: its download finds the file
// whole and answers), in the desired state's order, of every kind.
std::vector<ResumeCandidate> resume_candidates(const state::DesiredState& desired);

// Removes, keeping the order of the rest, every candidate whose pipeline id is
// a key of `skip` (any set or map keyed by text).
template <class Set>
void drop_known_downloads(std::vector<ResumeCandidate>& candidates, const Set& skip) {
    std::erase_if(candidates, [&](const ResumeCandidate& c) { return skip.count(c.pipeline_id) != 0; });
}

// The resume times (Unix seconds) no later than `now` and less than the
// window old, in their order.
std::vector<std::uint64_t> recent_resume_times(std::span<const std::uint64_t> times, std::uint64_t now,
                                               std::uint64_t window_secs = kRecentResumeWindowSecs);

// Decimal digits with at most one leading plus sign, surrounding white space
// ignored; anything else, or a value beyond 64 bits, is no number. How size
// notes and resume times are read.
std::optional<std::uint64_t> parse_decimal_text(std::string_view text);

}  // namespace strell_core::daemon::model_downloads
