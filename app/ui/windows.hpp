#pragma once
// The two framed windows, preferences and set-up, each one web page: showing
// an existing window or making it, the rule that preferences give way to
// set-up while set-up exists, closing and hiding. A new window stays hidden
// until its page has loaded or the fallback has passed, and is shown once.
//
// The operations that start with a look at the main-thread mark run at once
// inside a job that run_on_main handed over, and hand themselves over
// otherwise; every other one is for the main thread only.

#include <filesystem>
#include <string_view>

#include "app/ui/ui.hpp"

namespace tarnwick::ui::windows {

inline constexpr std::string_view kWindowsTarget = "tarnwick::ui::windows";

inline constexpr std::string_view kPreferencesLabel = "preferences";
inline constexpr std::string_view kSetupLabel = "setup";
inline constexpr std::string_view kConnectPromptLabel = "connect-prompt";
inline constexpr std::string_view kPreferencesTitle = "Tarnwick Strell";
inline constexpr std::string_view kSetupTitle = "Tarnwick Strell Setup";
inline constexpr int kFramedWidth = 860;
inline constexpr int kPreferencesHeight = 720;
inline constexpr int kSetupHeight = 600;
inline constexpr int kMinWidth = 600;
inline constexpr int kMinHeight = 560;

// Main thread. Shows and focuses the labelled window (restored when
// minimised) when it exists; else makes it, hidden, with its page, and shows
// it once the page has loaded or the fallback has passed, whichever comes
// first. A window that can't be made is logged ("window didn't open" with
// `page` and `error`) and the next request tries again.
void show_or_create_window(App& app, std::string_view label, std::string_view title, int height, bool resizable);

void show_and_focus_window(App& app, std::string_view label);
void hide_window(App& app, std::string_view label);

void show_preferences_window(App& app);
// The set-up window instead while it exists.
void open_preferences_window(App& app);
// Hides the preferences window first.
void show_setup_window(App& app);
// Shows or makes the set-up window, with its end handler on a window this
// call made, and refreshes the tray.
void open_setup_window(App& app);
// Closes the set-up window through its close request, then refreshes the tray.
void close_setup_window(App& app);
// The job finish_setup hands over: the preferences window (unless this is a
// set-up run, whose installed copy opens it), then the set-up window closed.
void finish_setup_windows(App& app, bool setup_run);

// The jobs that tell the tray whether the set-up window is open.
void refresh_tray_setup_state(App& app);
void note_setup_window_closed(App& app);

// The set-up window has gone: the tray hears of it, a sign-in under way is
// forgotten, and in a set-up run the agent is asked to stop.
void on_setup_window_destroyed(App& app);

// Writes the empty marker that opens the preferences window after the
// update's restart; a failure is logged at debug level and is no reason to
// stop. The marker's path.
std::filesystem::path write_update_marker(const std::filesystem::path& root);

}  // namespace tarnwick::ui::windows
