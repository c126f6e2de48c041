#pragma once
// The files of the connect state folder that the journal couldn't read or
// settle and left in place: a damaged list of apps to tick again, a record
// that isn't one, and a change cut short that recovery couldn't finish or
// undo (whether its snapshot or prepared text reads or not). The connection
// listing and `disconnect --all` report them once recovery has run, so a
// change file or prepared file still there is one it couldn't settle;
// nothing here deletes or changes one. Blocking file work.
//
// People hear of them an app at a time: one change cut short leaves a
// change file and a prepared file for each file it touched, and is still
// one change of one app, to be told by the app's own files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/recovery.hpp"

namespace tarnwick::connect {

enum class KeptKind {
    Record,     // a journal record ("json")
    CutShort,   // a change cut short ("change", "prepared") that can't be read
    Unsettled,  // a change cut short that reads, but couldn't be finished or undone
    List,       // the list of apps to tick again, or anything else
};

// By the name's extension (after a last "." that isn't its first character),
// and for a change cut short whether it reads.
KeptKind kept_kind(const std::filesystem::path& file);

// The reason the listing gives for a kept file of that kind.
std::string_view kept_reason(KeptKind kind);

// The app a kept file concerns: a `.change` file's whole stem, else the
// stem's text before its first "-" (`codex-0a1b2c3d.json` gives "codex"),
// "paused apps" for a stem without one.
std::string change_id_from_file_name(const std::filesystem::path& file);

// The folder's kept files as full paths, sorted by path. A missing or
// unreadable folder gives none; a file that can't be read counts as kept.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& connect_dir);

// The kept files of one kind of one app.
struct KeptForApp {
    std::string app;
    KeptKind kind = KeptKind::List;
    std::vector<std::filesystem::path> kept;   // ours, by path
    // Unsettled: the app's files the changes touched, in the order met
    // (none of the connect folder's own).
    std::vector<std::filesystem::path> files;
    std::string why;  // what recovery said of them, "; "-joined; empty: nothing
};

// The folder's kept files an app and a kind at a time, in the order of their
// first files; why each stays as `recovered` (the run of recovery before)
// says.
std::vector<KeptForApp> kept_by_app(const std::filesystem::path& connect_dir,
                                    const strell_core::connect::RecoveryReport& recovered);

// Paths as people read them, "a", "a and b", "a, b and c".
std::string joined_paths(const std::vector<std::filesystem::path>& paths);

// The listing's line of one app's kept files (without the app's column).
std::string kept_line(const KeptForApp& kept);

// A change cut short as the warnings and the uninstall's way out name it:
// "a change to {app} that Strell cut short can't be read", or, for one that
// reads, "... couldn't be finished or undone" and what recovery said of it in
// brackets.
std::string cut_short_change(const KeptForApp& kept, std::string_view app);

// The note for a list of apps to tick again that can't be read.
std::string kept_list_note(const KeptForApp& kept);

}  // namespace tarnwick::connect
