/*
 * Makes a model list for Codex out of what a Codex program prints about its own models, tries it
 * on the Codex programs found, and only then moves it beside config.toml. codex_catalog runs the
 * whole path: a program's output is parsed, build_codex_catalog turns it into text, a temporary
 * file holds that text for the check, and the accepted file takes the target's place before its
 * digest is noted. The note is the state shared with check_codex_catalog, which compares the
 * digest with the file to decide whether to remove it. When the caller holds the connect lock, the
 * catalogue and the note both go through replace_file_journalled, otherwise straight to disk.
 */
#include "core/connect/codex_catalog.hpp"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>
#include <system_error>
#include <vector>

#include "core/connect/codex.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_helper.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr const char* kCodexTarget = "strell_core::connect::codex";
// Logged for a refusal by a program and for a failed replacement alike; the error field tells
// which it was.
constexpr std::string_view kCatalogNotRead = "Codex didn't read Strell's model catalog; it lists models by their serving names";

// A missing key or a value of another type is simply no match; the type test has to come before
// as_string.
bool is_string(const bj::object& o, std::string_view key, std::string_view want) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() && v->as_string() == want;
}

// The template's instructions are copied into the serving models' entries, so it needs some, and
// it must be listed and need no experimental tools. The first two lookups must be present with the
// right type, whereas model_specialty may be absent or null. An entry with visibility "hide", or
// with one item in experimental_supported_tools, is passed over.
bool can_be_template(const bj::object& m) {
    const auto* instructions = m.if_contains("base_instructions");
    const auto* tools = m.if_contains("experimental_supported_tools");
    const auto* specialty = m.if_contains("model_specialty");
    return is_string(m, "visibility", "list") && instructions && instructions->is_string() &&
           !instructions->as_string().empty() && tools && tools->is_array() && tools->as_array().empty() &&
           (!specialty || specialty->is_null());
}

// A priority that isn't a whole number in the signed 64-bit range counts as 0.
std::int64_t priority_of(const bj::object& m) {
    const auto* p = m.if_contains("priority");
    if (!p) return 0;
    if (p->is_int64()) return p->as_int64();
    // The bound comes before the cast, which would turn a larger unsigned value negative. A
    // priority written as 5.0 parses as a double, so it reaches the 0 below too.
    if (p->is_uint64() && p->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(p->as_uint64());
    return 0;
}

// The qualifying model of highest priority, the later one on a tie.
const bj::object* find_template(const bj::array& models) {
    // Points into the caller's array, so the result is good only while that array lives unchanged;
    // null means no entry qualified.
    const bj::object* best = nullptr;
    std::int64_t best_priority = 0;
    for (const bj::value& v : models) {
        const auto* m = v.if_object();
        if (!m || !can_be_template(*m)) continue;
        const std::int64_t p = priority_of(*m);
        // Testing for no best yet lets a first candidate of priority -2 win over the initial 0.
        // With priorities 3, 7, 7 the third entry is returned.
        if (!best || p >= best_priority) {
            best = m;
            best_priority = p;
        }
    }
    return best;
}

// Starts from a full copy of the template, so keys not named here, base_instructions among them,
// come through as they were. The visibility "list" comes along too, since can_be_template demands
// it, and that is what makes the entry show.
bj::object entry_for(const bj::object& tmpl, const ServingModel& model, std::int64_t position) {
    bj::object e = tmpl;
    // An unknown window becomes 32768, the same constant the config.toml edits fall back to, so
    // the two don't disagree about a model.
    const std::int64_t context = model.context_window ? std::int64_t{*model.context_window} : kCodexDefaultContext;
    const bool here = std::holds_alternative<served_from::ThisDevice>(model.served_from);
    e.insert_or_assign("slug", model.name);
    e.insert_or_assign("display_name", model_via_label(model));
    e.insert_or_assign("description", here ? "On this device, through Tarnwick Strell" : "Routed by policy");
    e.insert_or_assign("priority", position);
    e.insert_or_assign("context_window", context);
    e.insert_or_assign("max_context_window", context);
    e.insert_or_assign("input_modalities", bj::array{"text"});
    e.insert_or_assign("supported_reasoning_levels", bj::array{});
    // Settings of Codex's own models that would promise what the gateway
    // doesn't do; only those the template has are touched.
    const std::pair<std::string_view, bj::value> blanked[] = {
        {"default_reasoning_level", nullptr}, {"supports_reasoning_effort_updates", false},
        {"apply_patch_tool_type", nullptr},   {"supports_search_tool", false},
        {"model_messages", nullptr},          {"upgrade", nullptr},
        {"availability_nux", nullptr},        {"service_tiers", bj::array{}},
        {"additional_speed_tiers", bj::array{}},
    };
    for (const auto& [key, value] : blanked)
        if (auto* v = e.if_contains(key)) *v = value;
    return e;
}

std::string catalog_path_text(const fs::path& p) { return platform::utf8_lossy(p.native()); }

// Codex's own catalogue as one of its programs prints it; none when the run
// fails or the output isn't a catalogue.
std::optional<bj::value> bundled_catalog(const fs::path& codex, const CodexCatalogSettings& settings) {
    auto out = platform::run_for_output(platform::Command(codex, {"debug", "models", "--bundled"}), settings.run_limit);
    if (!out) return std::nullopt;
    auto parsed = json::parse_value(*out);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Whether the program reads the catalogue file without complaint.
bool accepts_catalog(const fs::path& codex, const fs::path& file, const CodexCatalogSettings& settings) {
    // The file is named in a one-off setting on the command line, so a check leaves config.toml as
    // it is. Quoting keeps a path with spaces or quote marks a single string value.
    std::string setting = "model_catalog_json=";
    json::append_quoted(setting, catalog_path_text(file));
    return platform::run_for_output(platform::Command(codex, {"debug", "models", "-c", std::move(setting)}),
                                    settings.run_limit)
        .has_value();
}

// The catalogue written out and flushed beside the target, through the
// whole-file writer's temporary file, for the Codex programs to check before
// it takes the target's place. None when it can't be made or written
// (nothing left).
std::optional<fs::path> write_temp_catalog(const fs::path& target, std::string_view bytes) {
    // On success the file belongs to the caller, who must move it into place or unlink it.
    auto temp = fsutil::make_temp_file_beside(target, bytes, fsutil::Flush::yes);
    if (!temp) return std::nullopt;
    // Here the file exists although its writing failed. The caller gets no path to clean up with,
    // so it has to be removed now.
    if (temp->write_error) {
        (void)::unlink(temp->path.c_str());
        return std::nullopt;
    }
    return temp->path;
}

// On failure the temporary file is left for codex_catalog to unlink. The lock pointer picks the
// way: given, the replacement is a journal step that can be undone; null, the file is replaced at
// once.
Result<void> put_in_place(const fs::path& connect_dir, const fs::path& target, const fs::path& temp,
                          const ConnectRecordsLock* journalled) {
    if (journalled) return replace_file_journalled(*journalled, connect_dir, "codex", target, temp);
    if (std::error_code ec = fsutil::replace_file_keeping_permissions(temp, target))
        return unexpected(CoreError::io(ec, "couldn't replace " + platform::display_path(target)));
    return {};
}

// The note goes the way the catalogue went: through the journal, a change
// undone (after a crash too) takes the note back with the catalogue it
// names, where a note left naming the catalogue that was undone would make
// a disconnect keep the earlier one as the user's.
Result<void> write_note(const fs::path& connect_dir, std::string_view digest, const ConnectRecordsLock* journalled) {
    const fs::path note = connect_dir / kCodexCatalogNote;
    if (!journalled) {
        if (std::error_code ec = fsutil::write_file_creating_dirs(note, digest))
            return unexpected(fsutil::write_failure(platform::display_path(note), ec));
        return {};
    }
    // The journal step takes a file, not text, so the digest first goes to a temporary file beside
    // the note.
    const std::optional<fs::path> temp = write_temp_catalog(note, digest);
    if (!temp) return unexpected(CoreError::other("couldn't write " + platform::display_path(note)));
    Result<void> placed = replace_file_journalled(*journalled, connect_dir, "codex", note, *temp);
    if (!placed) (void)::unlink(temp->c_str());
    return placed;
}

}  // namespace

// Any wrong shape in the input (no object at the top, no "models" array, an empty one, no usable
// template) gives none, and codex_catalog then tries the next program.
std::optional<std::string> build_codex_catalog(const bj::value& bundled, std::span<const ServingModel> models) {
    const auto* top = bundled.if_object();
    const auto* listed = top ? top->if_contains("models") : nullptr;
    const auto* own = listed ? listed->if_array() : nullptr;
    if (!own || own->empty()) return std::nullopt;
    const bj::object* tmpl = find_template(*own);
    if (!tmpl) return std::nullopt;

    bj::array entries;
    std::int64_t position = 0;
    // Positions start at 1 and become the priorities, so three serving models get 1, 2 and 3 in
    // sorted order, whatever priority the template had.
    for (const ServingModel* m : sort_models_for_catalog(models)) entries.push_back(entry_for(*tmpl, *m, ++position));
    for (const bj::value& v : *own) {
        const auto* m = v.if_object();
        const auto* slug = m ? m->if_contains("slug") : nullptr;
        // Without a text slug an entry can't be compared with the serving names, so it is left out
        // rather than risk a clash.
        if (!slug || !slug->is_string()) continue;
        // The serving model's entry is already in the list under this name; adding Codex's own
        // would list the name twice.
        if (serving_model_named(models, slug->as_string())) continue;
        bj::object hidden = *m;
        // Also hides a model that had no visibility key. The template itself passes through this
        // loop like the others and ends up hidden under its own slug.
        hidden.insert_or_assign("visibility", "hide");
        entries.push_back(std::move(hidden));
    }
    bj::object doc;
    doc.emplace("models", std::move(entries));
    return json::to_text(doc, true);
}

// Each failure up to the replacement gives none, with the temporary file removed if it was made.
// Programs run one after another, each run with its own limit: with two programs and the default
// 20 seconds, two listings and two checks can take about 80 seconds.
std::optional<fs::path> codex_catalog(const fs::path& config_toml, std::span<const ServingModel> models,
                                      const fs::path& connect_dir, const ConnectRecordsLock* journalled,
                                      const CodexCatalogSettings& settings) {
    const std::vector<fs::path> programs = find_codex_executables();
    std::optional<std::string> bytes;
    for (const fs::path& codex : programs) {
        auto bundled = bundled_catalog(codex, settings);
        if (bundled) bytes = build_codex_catalog(*bundled, models);
        // The first program to yield a usable catalogue settles it; a failed run and a listing
        // without a template both move on to the next.
        if (bytes) break;
    }
    if (!bytes) return std::nullopt;

    const fs::path target = config_toml.parent_path() / kCodexCatalogFile;
    std::error_code ec;
    // The temporary file is made beside the target, so the folder must exist first. One that
    // exists already is no error.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::nullopt;
    auto temp = write_temp_catalog(target, *bytes);
    if (!temp) return std::nullopt;

    bool accepted = true;
    // Asks the programs that gave no template as well, since each of them may read the config.toml
    // that will name this file. The list can't be empty here, because the bytes came from one of
    // its programs.
    for (const fs::path& codex : programs) {
        accepted = accepts_catalog(codex, *temp, settings);
        if (!accepted) break;
    }
    // A refusal is turned into an error of the same type as a failed replacement, so one branch
    // below cleans up and logs for both.
    Result<void> placed = accepted ? put_in_place(connect_dir, target, *temp, journalled)
                                   : Result<void>(unexpected(CoreError::other("a Codex program refused the catalog")));
    if (!placed) {
        (void)::unlink(temp->c_str());
        LOG_WARN(kCodexTarget, kCatalogNotRead, {"error", placed.error().to_string()});
        return std::nullopt;
    }
    // The digest is taken of the very bytes written, which the later comparison depends on. The
    // catalogue is already in place, so a failure here is only logged and the path still returned.
    if (auto noted = write_note(connect_dir, sha256::sha256_hex(*bytes), journalled); !noted)
        LOG_DEBUG(kCodexTarget, "the catalog's note not written; a disconnect removes it anyway",
                  {"error", noted.error().to_string()});
    return target;
}

// Text comes back only when the catalogue is kept, for the caller to show; none means it was
// removed, was already gone, or there is no Codex home. The file is looked for in the present
// Codex home, not in a recorded path.
std::optional<std::string> check_codex_catalog(const fs::path& connect_dir) {
    auto config = codex_config_path();
    if (!config) return std::nullopt;
    const fs::path catalogue = config->parent_path() / kCodexCatalogFile;
    const fs::path note_path = connect_dir / kCodexCatalogNote;
    auto note = fsutil::read_whole_file(note_path);

    auto bytes = fsutil::read_whole_file(catalogue);
    if (!bytes) {
        // With the catalogue gone the note describes nothing and goes too. Any other read error
        // leaves both files where they are.
        if (fsutil::is_not_found(bytes.error())) {
            (void)::unlink(note_path.c_str());
            return std::nullopt;
        }
        return "Kept " + platform::display_path(catalogue) + ": it couldn't be read (" + bytes.error().message() + ").";
    }
    // Trimming lets a note with a trailing newline still match. The digest covers the whole file,
    // so a single changed byte keeps the catalogue, and the note stays with it.
    if (!note || text::trim_unicode_space(*note) == sha256::sha256_hex(*bytes)) {
        // The note last: one left by a stop in between still leads a
        // recovery here.
        (void)::unlink(catalogue.c_str());
        (void)::unlink(note_path.c_str());
        return std::nullopt;
    }
    return "Kept " + platform::display_path(catalogue) + ": it was changed after Tarnwick Strell wrote it.";
}

// The order is what makes the step undoable: read the old state, record it, replace the target,
// drop an old record, then finish. The lock argument is not used, but makes the caller show that
// it holds the lock. On failure `source` is still the caller's to remove.
Result<void> replace_file_journalled(const ConnectRecordsLock& /*held*/, const fs::path& connect_dir,
                                     std::string_view tool, const fs::path& target, const fs::path& source) {
    const fs::path record = record_file_path(connect_dir, tool, target);

    auto next = fsutil::read_whole_file(source);
    if (!next) return unexpected(fsutil::read_failure(platform::display_path(source), next.error()));
    // The target's and the record's earlier texts are read before anything is written, because
    // they are what an undo puts back.
    auto earlier_text = read_config_text(target);
    if (!earlier_text) return unexpected(std::move(earlier_text).error());
    auto record_text = fsutil::read_file_if_present(record);
    if (!record_text)
        return unexpected(fsutil::read_failure(platform::display_path(record), record_text.error()));

    // No record after: the catalogue's end is its note's business, so
    // neither a commit nor a recovery may leave one behind.
    auto earlier = prepare_record_change(record, Prepared{.file = target.native(), .before = *earlier_text,
                                                          .after = *next, .record_before = *record_text,
                                                          .record_after = std::nullopt});
    // The target is still untouched here, so there is nothing to put back.
    if (!earlier) return unexpected(std::move(earlier).error());
    if (std::error_code ec = fsutil::replace_file_keeping_permissions(source, target)) {
        // The replacement didn't happen, so the prepared state that stood before this step is
        // written back in place of the one describing it.
        write_prepared_record(record, *earlier);
        return unexpected(CoreError::io(ec, "couldn't replace " + platform::display_path(target)));
    }
    // The target is already replaced by now, so failing to remove an old record is logged instead
    // of failing the step.
    if (*record_text)
        if (auto removed = write_record_file(record, std::nullopt); !removed)
            LOG_WARN(kCodexTarget, "an old record of the catalog not removed", {"error", removed.error().to_string()});
    // Comes last, so that a crash at an earlier point still finds the prepared step and can
    // recover from it.
    finish_prepared_record(record);
    return {};
}

}  // namespace strell_core::connect
