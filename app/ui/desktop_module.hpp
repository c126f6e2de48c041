#pragma once
// The desktop application is a module of its own inside the program: the
// window toolkit's libraries (GTK, WebKit and theirs, a few hundred) are
// loaded only by the process that shows windows, never by the agent or a
// command. The module resolves the rest of the program against the running
// executable, so both sides always come from one build.

#include <filesystem>
#include <optional>
#include <string>

#include "app/ui/desktop.hpp"
#include "app/ui/ui.hpp"

namespace tarnwick::ui {

struct DesktopModule {
    // The desktop role's shell on the window toolkit (see
    // gtk::run_desktop_ui): returns only when start-up failed, with the
    // error's text.
    std::string (*run_desktop_ui)(const std::filesystem::path& root, std::optional<SetupRun> setup_run,
                                  DesktopSettings settings);
    // A modal error message (see gtk::show_error_box).
    void (*show_error_box)(const std::string& text);
};

// The module's one exported entry: extern "C" const DesktopModule* <name>().
inline constexpr const char* kDesktopModuleEntry = "tarnwick_desktop_module";

}  // namespace tarnwick::ui
