#pragma once
// Which window may call which of the program's page commands. A call passes
// only when its command has an entry and one of the entry's window lists
// holds the calling window's label exactly (case counts); the set-up and
// preferences windows may call every command, the connect prompt only the
// bubble's fit, opening the preferences and the prompt's own commands.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::ui::commands {

using WindowList = std::vector<std::string_view>;

struct PermissionEntry {
    std::string_view command;
    // One list per grant that allows the command.
    std::vector<WindowList> windows;
};

// The resolved table, sorted by command.
std::span<const PermissionEntry> permission_table();

bool command_allowed(std::string_view window_label, std::string_view command);

// None when the call may go on; else "Command {} not allowed by ACL".
std::optional<std::string> refuse_call(std::string_view window_label, std::string_view command);

}  // namespace tarnwick::ui::commands
