/*
 * Decides whether a window may call a page command, from a table built out of page_command_names
 * and the prompt's grant list. refuse_call asks command_allowed, which searches the table by
 * command and then its window lists by label.
 */
#include "app/ui/commands/permissions.hpp"

#include <algorithm>

#include "app/ui/commands/page_call.hpp"

namespace tarnwick::ui::commands {

namespace {

// What the connect prompt's bubble may call besides nothing.
constexpr std::string_view kPromptGrant[] = {
    "bubble_fit",   "open_preferences", "prompt_back",    "prompt_check",   "prompt_close",
    "prompt_connect", "prompt_not_now", "prompt_restart", "prompt_save",    "prompt_view",
};

// Built on the first call and unchanged afterwards, so spans handed out stay valid.
const std::vector<PermissionEntry>& resolved() {
    static const std::vector<PermissionEntry> table = [] {
        std::vector<PermissionEntry> out;
        for (std::string_view command : page_command_names()) {
            PermissionEntry entry{command, {}};
            if (std::find(std::begin(kPromptGrant), std::end(kPromptGrant), command) != std::end(kPromptGrant))
                entry.windows.push_back({"connect-prompt"});
            // Added for every command, so bubble_fit ends with two lists: connect-prompt, then
            // preferences and setup.
            entry.windows.push_back({"preferences", "setup"});
            out.push_back(std::move(entry));
        }
        // The names arrive in PageCall's order; the binary search in command_allowed needs them
        // sorted by this same comparison.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.command < b.command; });
        return out;
    }();
    return table;
}

}  // namespace

std::span<const PermissionEntry> permission_table() { return resolved(); }

bool command_allowed(std::string_view window_label, std::string_view command) {
    const auto& table = resolved();
    auto it = std::lower_bound(table.begin(), table.end(), command,
                               [](const PermissionEntry& e, std::string_view c) { return e.command < c; });
    // lower_bound may stop at a neighbour: "tool" lands on "tools", so equality is checked too.
    if (it == table.end() || it->command != command) return false;
    for (const auto& windows : it->windows)
        if (std::find(windows.begin(), windows.end(), window_label) != windows.end()) return true;
    return false;
}

std::optional<std::string> refuse_call(std::string_view window_label, std::string_view command) {
    if (command_allowed(window_label, command)) return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tarnwick::ui::commands
