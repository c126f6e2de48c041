#pragma once
// The desktop module carried inside the program, loaded on first use.

#include "app/ui/desktop_module.hpp"
#include "core/base/error.hpp"

namespace tarnwick::main {

// The module's entries, or why it could not be loaded. Loaded once; it stays
// for the process's life (the window toolkit can't be unloaded).
strell_core::Result<const ui::DesktopModule*> desktop_module();

}  // namespace tarnwick::main
