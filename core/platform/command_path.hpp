#pragma once
// The `tarnwick` command in new terminals: a symbolic link
// `~/.local/bin/tarnwick` to the data root's installed program. It is made
// once (a note in the root's state folder remembers that, and where), so a
// link the user removed stays removed; a link into this root that dangles
// (its program moved within the root) is made again; and nothing at the
// link's path that this root didn't put there, a link to nothing included,
// is ever replaced or deleted: it is left with a warning.
//
// Logs under strell_core::platform::command_path. Blocking file work only.

#include <filesystem>
#include <optional>
#include <string>

namespace strell_core::platform {

// `$HOME/.local/bin/tarnwick`; nothing when HOME is not set.
std::optional<std::filesystem::path> command_link_path();

// What the user is told of the link: once it was made, or every time a
// file or link of the user's own stands where it would go.
struct PathNote {
    std::string text;
    bool warning = false;  // a "warning: " line on the error stream
    friend bool operator==(const PathNote&, const PathNote&) = default;
};

// Makes sure of the link to `program` (made absolute), with `note` holding
// the link's folder once it is there; a message for the user the first time,
// a warning while something of the user's own is in its way, else nothing.
// Never fails: a step that can't be done is tried again by the next call.
// Nothing at all while the program is missing.
std::optional<PathNote> ensure_command_on_path(const std::filesystem::path& program,
                                               const std::filesystem::path& note);

// The uninstall step: removes the link when it leads to `program` or
// dangles into the program's folder (the data root); anything else stays.
void remove_path_entries(const std::filesystem::path& program);

}  // namespace strell_core::platform
