#pragma once
// The desktop role once the console copy has handed over and no removal is
// under way: which of the program's copies is running decides between the
// application (supervised, or unsupervised for a first run from a download)
// and installing this copy over the installed one.

#include <filesystem>
#include <functional>

#include "core/base/error.hpp"
#include "core/platform/display.hpp"

namespace tarnwick::main {

// `root_existed`: whether the data root was there before logging made it.
// The process's exit code: 0 after a normal end, 1 after "error: {}".
int run_desktop_role(const std::filesystem::path& root, bool root_existed);

// Errors a user must see go to a modal message box of the window toolkit
// from here on.
void present_errors_in_boxes();

// For the login entry's start in a graphical session, which brings up the
// desktop as a start of the app does: an agent of ours that runs alone
// (started where no display could be opened, or left by a session that
// ended) is asked to stop so that this start runs it inside the desktop. An
// error when it stays; success when it went or none runs alone.
strell_core::Result<void> take_over_lone_agent();

// The child a `run` supervisor starts (the login entry's start): in a
// graphical session the desktop application with the agent inside it, as a
// start of the app gives; where no display can be opened (a server, a
// service manager, a remote shell) `agent_alone`, said once in the log.
// `display`: how the display looked as this process started.
strell_core::Result<void> run_supervised_child(const std::filesystem::path& root,
                                               strell_core::platform::DisplayLook display,
                                               const std::function<strell_core::Result<void>()>& agent_alone);

}  // namespace tarnwick::main
