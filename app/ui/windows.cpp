/*
 * Reveals, hides and closes the framed windows through the toolkit, which must be called on the
 * main thread. Requests end in show_or_create, which either brings an existing window forward or
 * makes a hidden one and arms two ways to reveal it: the page's load handler and a timed task.
 * Both share one atomic flag with the preferences' close handler, and whichever sets it first
 * decides. The end of a set-up window made by open_setup_window leads to
 * on_setup_window_destroyed, which updates the tray and may stop the agent.
 */
#include "app/ui/windows.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "app/ui/theme.hpp"
#include "app/ui/toolkit.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui::windows {

namespace asio = boost::asio;

namespace {

using ShownFlag = std::shared_ptr<std::atomic<bool>>;

// The application handle outlives every task of the run.
asio::awaitable<void> window_show_fallback(App* app, std::string label, ShownFlag shown) {
    // The label and the flag are taken by value, so the coroutine owns them while it waits, long
    // after the caller has returned.
    asio::steady_timer timer(co_await asio::this_coro::executor, app->settings().show_fallback);
    co_await timer.async_wait(asio::use_awaitable);
    // exchange returns the earlier value: true means that the page loaded or the user closed the
    // preferences during the wait, so nothing is left to show.
    if (shown->exchange(true)) co_return;
    run_on_main(*app, [label = std::move(label)](App& a) { show_and_focus_window(a, label); });
}

void show_or_create(App& app, std::string_view label, std::string_view title, int height, bool resizable,
                    std::function<void()> on_destroyed) {
    Toolkit& toolkit = app.toolkit();
    // For an existing window the title, height and on_destroyed are ignored; it keeps the handlers
    // it was made with.
    if (toolkit.has_window(label)) {
        toolkit.unminimize(label);
        show_and_focus_window(app, label);
        return;
    }
    // One reading of the theme serves both the page address and the window itself, so the two
    // agree.
    const theme::ThemeSetting setting = theme::current_theme(app.ui().root);
    WindowSpec spec;
    spec.label = std::string(label);
    spec.title = std::string(title);
    spec.page = theme::page_url(label, setting);
    spec.width = kFramedWidth;
    spec.height = height;
    spec.resizable = resizable;
    if (resizable) spec.min_size = std::pair{kMinWidth, kMinHeight};
    spec.theme = setting;

    auto shown = std::make_shared<std::atomic<bool>>(false);
    App* target = &app;
    WindowHandlers handlers;
    handlers.loaded = [target, shown, label = spec.label] {
        if (!shown->exchange(true)) show_and_focus_window(*target, label);
    };
    if (label == kPreferencesLabel) {
        // Closing the preferences hides them: the page stays as it was for
        // the next opening.
        handlers.close_requested = [target, shown, label = spec.label] {
            // Claiming the flag keeps a late page load or the fallback from bringing back a window
            // that the user has just closed.
            shown->store(true);
            hide_window(*target, label);
            return true;
        };
    }
    handlers.destroyed = std::move(on_destroyed);

    if (auto failed = toolkit.create_window(spec, std::move(handlers))) {
        LOG_WARN(kWindowsTarget, "window didn't open", {"page", spec.label}, {"error", *failed});
        return;
    }
    // Started only once the window exists, so a failed creation leaves no timer behind that would
    // show a missing label.
    strell_core::runtime::spawn(app.executor(), "window show fallback", window_show_fallback(&app, spec.label, shown));
}

}  // namespace

void show_or_create_window(App& app, std::string_view label, std::string_view title, int height, bool resizable) {
    show_or_create(app, label, title, height, resizable, {});
}

void show_and_focus_window(App& app, std::string_view label) {
    app.toolkit().show(label);
    app.toolkit().focus(label);
}

void hide_window(App& app, std::string_view label) { app.toolkit().hide(label); }

void show_preferences_window(App& app) {
    // Off the main thread the call queues itself; inside that job the mark is set, so the second
    // pass goes on instead of queuing again.
    if (!on_main_job()) return run_on_main(app, [](App& a) { show_preferences_window(a); });
    show_or_create_window(app, kPreferencesLabel, kPreferencesTitle, kPreferencesHeight, true);
}

void open_preferences_window(App& app) {
    if (!on_main_job()) return run_on_main(app, [](App& a) { open_preferences_window(a); });
    if (app.toolkit().has_window(kSetupLabel)) return show_setup_window(app);
    show_preferences_window(app);
}

void show_setup_window(App& app) {
    if (!on_main_job()) return run_on_main(app, [](App& a) { show_setup_window(a); });
    if (app.toolkit().has_window(kPreferencesLabel)) hide_window(app, kPreferencesLabel);
    show_or_create_window(app, kSetupLabel, kSetupTitle, kSetupHeight, false);
}

void open_setup_window(App& app) {
    if (!on_main_job()) return run_on_main(app, [](App& a) { open_setup_window(a); });
    // Only this branch attaches the end handler, since show_setup_window creates through
    // show_or_create_window, which passes an empty one.
    if (!app.toolkit().has_window(kSetupLabel)) {
        if (app.toolkit().has_window(kPreferencesLabel)) hide_window(app, kPreferencesLabel);
        App* target = &app;
        show_or_create(app, kSetupLabel, kSetupTitle, kSetupHeight, false,
                       [target] { on_setup_window_destroyed(*target); });
    } else {
        show_setup_window(app);
    }
    run_on_main(app, refresh_tray_setup_state);
}

void on_setup_window_destroyed(App& app) {
    run_on_main(app, note_setup_window_closed);
    app.ui().pending_sign_in.clear();
    // In a set-up run the agent has no life beyond this window, so however the window ends, the
    // shutdown goes out on the command channel.
    if (app.ui().setup_run) post_shutdown(app.executor(), app.ui().channels.commands);
}

void close_setup_window(App& app) {
    if (!on_main_job()) return run_on_main(app, [](App& a) { close_setup_window(a); });
    if (app.toolkit().has_window(kSetupLabel)) app.toolkit().close(kSetupLabel);
    run_on_main(app, refresh_tray_setup_state);
}

void finish_setup_windows(App& app, bool setup_run) {
    // Shown directly, because open_preferences_window would turn back to the set-up window, which
    // still exists until the next call closes it.
    if (!setup_run) show_or_create_window(app, kPreferencesLabel, kPreferencesTitle, kPreferencesHeight, true);
    close_setup_window(app);
}

void refresh_tray_setup_state(App& app) {
    if (app.hooks().refresh_tray) app.hooks().refresh_tray(app, app.toolkit().has_window(kSetupLabel));
}

void note_setup_window_closed(App& app) {
    // Reports false without asking the toolkit, so the answer doesn't depend on whether the window
    // is still listed while its end is being handled.
    if (app.hooks().refresh_tray) app.hooks().refresh_tray(app, false);
}

std::filesystem::path write_update_marker(const std::filesystem::path& root) {
    auto marker = strell_core::paths::open_preferences_marker(root);
    // Opening with "wb" creates the file or empties an old one, so repeated calls leave the same
    // empty marker. The path is returned even when this fails.
    if (std::FILE* f = std::fopen(marker.c_str(), "wb")) {
        std::fclose(f);
    } else {
        LOG_DEBUG(kUiTarget, "the window won't open again after the update",
                  {"error", std::error_code(errno, std::generic_category()).message()});
    }
    return marker;
}

}  // namespace tarnwick::ui::windows
