#pragma once
// The check every page call passes before any command code runs: the page
// must be one of the app's own (a view that left the app's origin calls
// nothing) and its window granted the command; then the dispatch.

#include "app/ui/toolkit.hpp"
#include "app/ui/ui.hpp"

namespace tarnwick::ui::commands {

// Answers the call through `reply`: "Command {} not allowed by ACL" for a
// call that isn't granted, "Command {} not found" for one no command
// carries, else the command's own answer.
void handle_page_call(App& app, BridgeCall call, BridgeReply reply);

// The handler to give the toolkit.
CallHandler call_handler(App& app);

}  // namespace tarnwick::ui::commands
