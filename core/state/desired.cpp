/*
 * Loads, saves and queries the desired state, with a second file as the fallback for one that no
 * longer parses. Both loaders go through read_current, which keeps three outcomes apart: a read
 * failure, a missing file, and a parse result. load_desired_state repairs the files on disk, while
 * read_desired_state only computes the same answer. save_desired_state keeps the fallback good by
 * copying only a file that still parses.
 */
#include "core/state/desired.hpp"

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::state {

namespace {

constexpr const char* kDesiredTarget = "strell_core::state::desired";

// operator+= extends the file name itself, where operator/= would add a path component; the result
// is a sibling of desired.json.
std::filesystem::path beside(const std::filesystem::path& root, std::string_view suffix) {
    std::filesystem::path p = paths::desired_file(root);
    p += suffix;
    return p;
}

// Missing, unreadable and unparsable all give none, since the caller's next step is the empty
// state in each case.
std::optional<DesiredState> read_previous(const std::filesystem::path& root) {
    auto bytes = fsutil::read_whole_file(desired_previous_file(root));
    if (!bytes) return std::nullopt;
    auto state = read_desired(*bytes);
    if (!state) return std::nullopt;
    return std::move(*state);
}

// What desired.json holds: the state, none for a missing file, or the read
// error; a parse error is handed back for the caller to recover from.
struct FileRead {
    std::optional<Expected<DesiredState, json::ReadError>> parsed;
};

Result<FileRead> read_current(const std::filesystem::path& root) {
    // Failures name the file: a user who reads one has to find it.
    const std::filesystem::path file = paths::desired_file(root);
    // Two layers: the outer one fails on a read error, the inner optional is empty when there is
    // no file. Only the second may count as an empty state; otherwise an unreadable file would
    // look like a device with no pipelines.
    auto bytes = fsutil::read_file_if_present(file);
    if (!bytes) return unexpected(fsutil::read_failure(file.string(), bytes.error()));
    if (!*bytes) return FileRead{};
    return FileRead{read_desired(**bytes)};
}

}  // namespace

std::filesystem::path desired_previous_file(const std::filesystem::path& root) { return beside(root, ".previous"); }
std::filesystem::path desired_damaged_file(const std::filesystem::path& root) { return beside(root, ".damaged"); }

Expected<DesiredState, json::ReadError> read_desired(std::string_view text) {
    return json::read_text<DesiredState>(text);
}

std::string write_desired(const DesiredState& state) { return json::write_pretty(state); }

Result<DesiredState> load_desired_state(const std::filesystem::path& root) {
    auto current = read_current(root);
    if (!current) return unexpected(std::move(current).error());
    if (!current->parsed) return DesiredState{};
    if (*current->parsed) return std::move(**current->parsed);
    const std::string parse_error = current->parsed->error().text();

    std::error_code ec;
    // The move has to come before the write-back below, which would otherwise replace the damaged
    // content before it was kept.
    std::filesystem::rename(paths::desired_file(root), desired_damaged_file(root), ec);
    const bool kept_aside = !ec;

    std::optional<DesiredState> previous = read_previous(root);
    const bool recovered = previous.has_value();
    DesiredState state = recovered ? std::move(*previous) : DesiredState{};
    const std::string label = recovered ? "the state saved before it" : "no models set up";
    LOG_WARN(kDesiredTarget, "desired state unreadable; starting from " + label, {"error", parse_error},
             {"kept_aside", kept_aside});

    // Written back at once: left missing, the next start (or a save after a
    // failed one) would begin from nothing although .previous still held the
    // state. The save leaves .previous as it is, since desired.json no longer
    // reads.
    if (recovered || kept_aside) {
        // Skipped when nothing was recovered and the move failed, because the empty state would
        // then overwrite the only copy of the damaged file. A failed save is just logged: the
        // caller still gets a usable state for this run.
        if (auto saved = save_desired_state(state, root); !saved)
            LOG_WARN(kDesiredTarget, "recovered desired state not written back", {"error", saved.error().to_string()});
    }
    return state;
}

Result<DesiredState> read_desired_state(const std::filesystem::path& root) {
    auto current = read_current(root);
    if (!current) return unexpected(std::move(current).error());
    if (!current->parsed) return DesiredState{};
    if (*current->parsed) return std::move(**current->parsed);
    // Follows the loader's order of choices, current file, then previous, then empty, but leaves
    // the damaged file in place for the loader to deal with.
    std::optional<DesiredState> previous = read_previous(root);
    return previous ? std::move(*previous) : DesiredState{};
}

Result<void> save_desired_state(const DesiredState& state, const std::filesystem::path& root) {
    // The parse check stops a damaged desired.json from replacing a good .previous. The copy must
    // precede the write below, which replaces the bytes it is made from.
    if (auto bytes = fsutil::read_whole_file(paths::desired_file(root)); bytes && read_desired(*bytes))
        (void)fsutil::write_file_creating_dirs(desired_previous_file(root), *bytes);
    const std::filesystem::path file = paths::desired_file(root);
    if (std::error_code ec = fsutil::write_file_creating_dirs(file, write_desired(state)))
        return unexpected(fsutil::write_failure(file.string(), ec));
    return {};
}

std::unordered_set<std::string> allowed_origins(const DesiredState& state) {
    std::unordered_set<std::string> out{std::string(kWorkspaceOrigin)};
    for (const PipelineEntry& entry : state.pipelines) {
        if (!entry.installed) continue;
        // Null means the pipeline has no serving record, so it adds no origins; the set drops
        // duplicates between pipelines.
        if (const std::vector<std::string>* origins = serving_origins(entry.pipeline))
            out.insert(origins->begin(), origins->end());
    }
    return out;
}

// The pointer refers into desired.pipelines and holds only until that vector changes or goes away.
// The call is qualified because the parameter hides the function of the same name.
const PipelineEntry* find_pipeline(const DesiredState& desired, std::string_view pipeline_id) {
    for (const PipelineEntry& e : desired.pipelines)
        if (state::pipeline_id(e.pipeline) == pipeline_id) return &e;
    return nullptr;
}

}  // namespace strell_core::state
