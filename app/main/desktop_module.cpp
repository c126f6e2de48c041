#include "app/main/desktop_module.hpp"

#include <memory>
#include <span>
#include <string>

#include "core/platform/shared_library.hpp"

// The module's file, placed in the program by the build (desktop_image.cpp).
extern "C" const unsigned char tarnwick_desktop_image_begin[];
extern "C" const unsigned char tarnwick_desktop_image_end[];

namespace tarnwick::main {
namespace {

namespace sc = strell_core;

sc::Result<const ui::DesktopModule*> load() {
    const std::span<const unsigned char> image(tarnwick_desktop_image_begin, tarnwick_desktop_image_end);
    auto library = sc::platform::SharedLibrary::from_image(image, "the desktop module");
    if (!library) return sc::unexpected(library.error());
    using Entry = const ui::DesktopModule* (*)();
    auto entry = reinterpret_cast<Entry>(library->symbol(ui::kDesktopModuleEntry));
    if (!entry) return sc::unexpected(sc::CoreError::other("the desktop module has no entry"));
    // Never closed: GTK and WebKit register types and exit handlers that must
    // outlive every call into them.
    (void)new sc::platform::SharedLibrary(std::move(*library));
    return entry();
}

}  // namespace

sc::Result<const ui::DesktopModule*> desktop_module() {
    static const sc::Result<const ui::DesktopModule*> loaded = load();
    return loaded;
}

}  // namespace tarnwick::main
