/*
 * Finds what recovery left in the connect folder and words it for people. list_dir_sorted picks
 * the files, kept_kind and change_id_from_file_name give each a kind and an app, and kept_by_app
 * gathers them into one KeptForApp per app and kind. The wording functions then work from that
 * record alone and don't touch the disk. Recovery has to run first: a change or prepared file
 * counts as kept by its name alone, and the reasons come from recovery's report.
 */
#include "app/connect/kept_files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/base/text.hpp"
#include "core/connect/journal.hpp"
#include "core/files/fsutil.hpp"
#include "core/platform/known_folders.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/several_files.hpp"

namespace tarnwick::connect {

namespace fs = std::filesystem;
namespace cn = strell_core::connect;

namespace {

// `codex-1.json` gives "json"; a name without a dot, or with its one dot in front such as
// `.change`, gives empty text and so matches no kind by extension.
std::string extension_of(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The whole file, or empty text when it can't be read.
std::string kept_file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

bool is_cut_short(const std::string& ext) { return ext == "change" || ext == "prepared"; }

// A journal record is the one sort judged by its content here: a record that reads is in order and
// isn't listed. Text that couldn't be loaded arrives empty and goes through the same test.
bool is_kept(const fs::path& file) {
    if (file.filename() == cn::kPausedDamagedFile) return true;
    // Recovery has run: what it left of a change cut short, it couldn't settle.
    if (is_cut_short(extension_of(file))) return true;
    if (cn::is_journal_record_name(file)) return !cn::read_record(kept_file_text(file));
    return false;
}

}  // namespace

// A "json" file isn't read again, since is_kept lets a journal record through only when it doesn't
// read. For the two cut-short extensions reading decides: text that parses means recovery
// understood the change but left it, so it is Unsettled.
KeptKind kept_kind(const fs::path& file) {
    const std::string ext = extension_of(file);
    if (ext == "json") return KeptKind::Record;
    if (ext == "prepared") return cn::read_prepared(kept_file_text(file)) ? KeptKind::Unsettled : KeptKind::CutShort;
    if (ext == "change") return cn::read_snapshot(kept_file_text(file)) ? KeptKind::Unsettled : KeptKind::CutShort;
    return KeptKind::List;
}

// The switch has no default, so a compiler that warns of unhandled enumerators points here when a
// kind is added. List leaves the switch and shares the return at the end.
std::string_view kept_reason(KeptKind kind) {
    switch (kind) {
        case KeptKind::Record: return "Strell's record can't be read";
        case KeptKind::CutShort: return "a change Strell cut short can't be read";
        case KeptKind::Unsettled: return "a change Strell cut short couldn't be finished or undone";
        case KeptKind::List: break;
    }
    return "the list of apps to tick again when a model serves can't be read";
}

// The extension decides how much of the stem counts: `a-b.change` gives "a-b", while
// `a-b.prepared` gives "a". kept_by_app groups by this text, so a change file and its prepared
// files meet in one group only when both forms give the same app.
std::string change_id_from_file_name(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    // Tested before the dash is looked for, because a change file's stem may hold a dash that
    // belongs to it.
    if (has_ext && name.compare(dot + 1, std::string::npos, "change") == 0) return stem;
    const std::size_t dash = stem.find('-');
    if (dash == std::string::npos) return "paused apps";
    return stem.substr(0, dash);
}

std::vector<fs::path> list_dir_sorted(const fs::path& connect_dir) {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(connect_dir, ec);
    if (ec) return kept;
    // An entry that can't be read while walking is passed over.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // If the type can't be told, is_directory gives false and the entry is still judged by
        // is_kept, not dropped.
        if (it->is_directory(type_ec)) continue;
        if (is_kept(it->path())) kept.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the groups of kept_by_app, which follow their
    // first files, come out the same each time.
    std::sort(kept.begin(), kept.end());
    return kept;
}

namespace {

void add_once(std::vector<fs::path>& to, const fs::path& file) {
    if (std::find(to.begin(), to.end(), file) == to.end()) to.push_back(file);
}

// The app's files a change cut short has still to settle: those its
// prepared texts name (a change across several files keeps one for each
// file not yet back), else all its snapshot names; never the connect
// folder's own (the catalogue's note).
void files_of(const fs::path& kept, const fs::path& connect_dir, std::vector<fs::path>& files) {
    const std::string text = kept_file_text(kept);
    const auto theirs = [&](const std::string& file) {
        if (!strell_core::fsutil::path_below(file, connect_dir)) add_once(files, file);
    };
    // A prepared text names one file, so there is nothing to choose between.
    if (extension_of(kept) != "change") {
        if (auto prepared = cn::read_prepared(text)) theirs(prepared->file);
        return;
    }
    auto snapshot = cn::read_snapshot(text);
    if (!snapshot) return;
    std::vector<fs::path> open;
    // A file whose prepared text is still there is one not yet put back. With three files in the
    // snapshot and the second's prepared text left, only the second is named; with none left, all
    // three are. symlink_status doesn't follow a link, so a dangling one still counts as there.
    for (const cn::Before& b : snapshot->before) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(cn::prepared_file_path(b.record), ec))) open.emplace_back(b.file);
    }
    if (open.empty())
        for (const cn::Before& b : snapshot->before) open.emplace_back(b.file);
    for (const fs::path& file : open) theirs(file);
}

}  // namespace

// `codex.change` and `codex-1.prepared` that both read make one Unsettled group with two kept
// files; if the prepared one doesn't read, it starts a CutShort group of its own.
std::vector<KeptForApp> kept_by_app(const fs::path& connect_dir, const cn::RecoveryReport& recovered) {
    std::vector<KeptForApp> out;
    for (const fs::path& file : list_dir_sorted(connect_dir)) {
        const std::string app = change_id_from_file_name(file);
        const KeptKind kind = kept_kind(file);
        auto group = std::find_if(out.begin(), out.end(),
                                  [&](const KeptForApp& g) { return g.app == app && g.kind == kind; });
        // The insert may move the vector's elements, so `group` is taken anew from what it
        // returns.
        if (group == out.end()) group = out.insert(out.end(), KeptForApp{app, kind, {}, {}, {}});
        group->kept.push_back(file);
        if (kind == KeptKind::Unsettled) files_of(file, connect_dir, group->files);
        // Paths are compared as written, so `recovered` must spell the folder as `connect_dir`
        // does. A reason already contained in the text so far is skipped, which keeps several
        // files of one change from repeating it.
        for (const cn::UnsettledChange& u : recovered.unsettled) {
            if (u.kept != file || u.why.empty() || group->why.find(u.why) != std::string::npos) continue;
            group->why += (group->why.empty() ? "" : "; ") + u.why;
        }
    }
    return out;
}

std::string joined_paths(const std::vector<fs::path>& paths) {
    std::vector<std::string> shown;
    for (const fs::path& p : paths) shown.push_back(strell_core::platform::display_path(p));
    return strell_core::text::joined_words(shown);
}

// An unsettled change is told by the app's own files where they are known, since those are what
// the user recognises; otherwise the line falls back to the reason and the kept files in the
// connect folder.
std::string kept_line(const KeptForApp& kept) {
    // Only what recovery tried and couldn't do has a why beyond the reason.
    const bool tried = kept.kind == KeptKind::Unsettled;
    const std::string why = tried && !kept.why.empty() ? " (" + kept.why + ")" : "";
    if (tried && !kept.files.empty())
        return "needs recovery: a change Strell cut short to " + joined_paths(kept.files) +
               " couldn't be finished or undone" + why + ", so it's kept";
    return "needs recovery: " + std::string(kept_reason(kept.kind)) + why + ", so it's kept (" +
           joined_paths(kept.kept) + ")";
}

// For cut-short kinds only: whatever isn't Unsettled gets the "can't be read" wording, a Record or
// List included.
std::string cut_short_change(const KeptForApp& kept, std::string_view app) {
    std::string text = "a change to " + std::string(app) + " that Strell cut short ";
    if (kept.kind != KeptKind::Unsettled) return text + "can't be read";
    return text + "couldn't be finished or undone" + (kept.why.empty() ? "" : " (" + kept.why + ")");
}

// Ends with its own line feed, unlike kept_line and cut_short_change, whose callers finish the
// line.
std::string kept_list_note(const KeptForApp& kept) {
    return "note: the list of apps to tick again when a model serves couldn't be read, so it's kept (" +
           joined_paths(kept.kept) + ")\n";
}

}  // namespace tarnwick::connect
