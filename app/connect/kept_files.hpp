#pragma once
// The files of the connect state folder that the journal couldn't read or
// settle and left in place: a damaged list of apps to tick again, a record
// that isn't one, and a change cut short that recovery couldn't finish or
// undo (whether its snapshot or prepared text reads or not). The connection
// listing and `disconnect --all` report them once recovery has run, so a
// change file or prepared file still there is one it couldn't settle;
// nothing here deletes or changes one. Blocking file work.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tarnwick::connect
