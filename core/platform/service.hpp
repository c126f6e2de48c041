#pragma once
// Starting the agent at login. The session starts the entry
// `$XDG_CONFIG_HOME/autostart/com.tarnwick.strell.desktop` (else below
// `~/.config`) at each login; it runs `PROGRAM run --root ROOT`, the agent's
// supervisor, with the data root's installed program and the root itself.
// The first-run install writes the entry and starts the agent at once; the
// command line's service commands and the desktop's start-at-login switch
// use the rest.
//
// Ending the agent the entry started is asking it over its pipe, which the
// agent's own calls do: daemon::agent_calls::stop_agent_and_wait.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace strell_core::platform {

inline constexpr std::string_view kRootNotInEntry = "the data folder's path can't be written in a desktop entry";
inline constexpr std::string_view kNoLogonEntry = "Tarnwick Strell isn't set to start at login";

// Where the entry is; nothing when neither XDG_CONFIG_HOME nor HOME names a
// folder.
std::optional<std::filesystem::path> logon_entry_path();

// True when the entry is there, switched on or off: the agent then starts
// with `service start`, and without it needs `service install`.
bool logon_entry_present();

// The entry's text (both paths made absolute, as the session starts it from
// elsewhere), with Hidden=true when it is to stay off. kRootNotInEntry when
// a path holds a control character or is not UTF-8.
Result<std::string> logon_entry_text(const std::filesystem::path& program, const std::filesystem::path& root,
                                     bool hidden = false);

// Writes the entry (switched on) and then starts the agent as the session
// would. When the entry can't be written, that error, and nothing is started.
Result<void> install_logon_task(const std::filesystem::path& program, const std::filesystem::path& root);

// Starts `PROGRAM run --root ROOT` in a session of its own with its
// standard streams on the null device, and lets it go. An io error naming
// the program when it can't be started.
Result<void> run_logon_task(const std::filesystem::path& program, const std::filesystem::path& root);

// Removes the entry; kNoLogonEntry when there is none.
Result<void> delete_logon_task();

// Writes the entry anew, switched on or off (the autostart format's Hidden
// key); an io error when it can't be written.
Result<void> set_logon_task_enabled(const std::filesystem::path& program, const std::filesystem::path& root,
                                    bool enabled);

// True when the entry is there and not switched off. A missing entry is
// false; one that can't be read is "the start-at-login entry can't be read: {}".
Result<bool> logon_task_enabled();

}  // namespace strell_core::platform
