#pragma once
// Handing an address, a folder or a file over to the desktop: the default
// browser, the file manager, the file manager with a file selected. Nothing
// here reports to its caller; a failure is logged (under the windows target)
// and the user sees nothing open. Any thread; nothing waits for the program
// it starts, which is reaped in the background.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::ui::open {

// The desktop's opener, found on PATH.
inline constexpr std::string_view kOpener = "xdg-open";

// True for "http://…" and "https://…" (scheme in any case) with something
// after the "://"; nothing else of the address is looked at.
bool is_web_url(std::string_view url);

// Opens an HTTP or HTTPS address in the default browser, unchanged, as one
// argument; anything else is refused with "refusing to open a non-web URL".
void open_web_url(std::string_view url);

// Creates the folder when missing, then opens it in the file manager.
void open_folder(const std::filesystem::path& dir);

// The file manager on the file's folder with the file selected, through the
// session's file manager service when one answers, else the folder alone.
void show_file_in_explorer(const std::filesystem::path& file);

// How a file is shown selected: the window toolkit installs the session bus
// call; true when the file manager took it.
using ShowItems = std::function<bool(const std::filesystem::path& file)>;
void set_show_items(ShowItems show);

// Control's web console: TARNWICK_CONTROL_URL when set and not empty, else
// the built-in address; without trailing "/". Read afresh on every call.
std::string control_web_url();

}  // namespace tarnwick::ui::open
