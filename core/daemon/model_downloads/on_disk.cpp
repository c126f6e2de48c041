/*
 * Judges a model file by comparing its length with the number in its size note, and picks the
 * desired models whose downloads should be taken up again. model_present reads the note through
 * parse_decimal_text and falls back to write_size_note when no number comes out. A failed status
 * or length query on the model file reads as absent.
 */
#include "core/daemon/model_downloads/on_disk.hpp"

#include <charconv>
#include <system_error>

#include "core/engines/gguf.hpp"
#include "core/files/fsutil.hpp"
#include "core/settings/paths.hpp"
#include "core/base/text.hpp"

namespace strell_core::daemon::model_downloads {

namespace fs = std::filesystem;

namespace {

// A regular file's bytes; none for anything else or a failed read.
std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto bytes = fsutil::read_whole_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

bool model_present(const fs::path& path) {
    if (engines::gguf::has_hf_config(path)) return true;

    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const std::uintmax_t length = fs::file_size(path, ec);
    if (ec || length == 0) return false;

    if (auto text = read_whole(paths::size_note_path(path))) {
        // A mismatch leaves the note alone: 1000 in the note beside a 400-byte file marks an
        // unfinished download, and rewriting it would hide that.
        if (auto expected = parse_decimal_text(*text)) return length == *expected;
    }
    // No usable note: the file predates notes or lost its note, and a file
    // without one is taken as complete. A fresh note makes the next start agree.
    (void)write_size_note(path);
    return true;
}

Result<void> write_size_note(const fs::path& model_file) {
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(model_file, ec);
    if (ec) return unexpected(CoreError::io(ec));
    if (auto werr = fsutil::write_file_creating_dirs(paths::size_note_path(model_file), std::to_string(length))) {
        return unexpected(CoreError::io(werr));
    }
    return {};
}

std::vector<ResumeCandidate> resume_candidates(const state::DesiredState& desired) {
    std::vector<ResumeCandidate> out;
    for (const auto& entry : desired.pipelines) {
        const std::string& name = state::model_name(entry.pipeline);
        const std::string& id = state::pipeline_id(entry.pipeline);
        const bool answer_due = desired.waiting_commands.contains(id);
        // An installed pipeline still qualifies while its id is in waiting_commands; an unsafe
        // name is dropped in either case.
        if ((entry.installed && !answer_due) || !state::is_safe_model_name(name)) continue;
        out.push_back({id, name});
    }
    return out;
}

std::vector<std::uint64_t> recent_resume_times(std::span<const std::uint64_t> times, std::uint64_t now,
                                               std::uint64_t window_secs) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t t : times) {
        // The first test guards the second, since the unsigned now - t would wrap for a future
        // time. With a window of 600, an age of 599 is kept and 600 is not.
        if (t <= now && now - t < window_secs) out.push_back(t);
    }
    return out;
}

std::optional<std::uint64_t> parse_decimal_text(std::string_view text) {
    std::string_view digits = text::trim_ascii_space(text);
    // from_chars accepts no plus sign, so one is removed here; a second one makes the parse fail.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must reach the end: "12x" parses as 12 but stops early, so it gives none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace strell_core::daemon::model_downloads
