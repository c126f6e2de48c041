/*
 * Puts the tray icon up, keeps it in step with the agent's status and takes it down at exit.
 * Creation writes the embedded images to a folder, builds a native menu from a status snapshot and
 * stores that menu with its structure keys in the App's record. Each refresh makes the model again
 * and compares its keys with the record, which decides between a new native menu and new texts in
 * the old one. Creation and refresh belong on the main thread; the hiding may start on another.
 */
#include "app/ui/tray_icon.hpp"

#include <condition_variable>
#include <string>

#include "app/ui/context/assets.hpp"
#include "app/ui/toolkit.hpp"
#include "app/ui/tray_actions.hpp"
#include "core/daemon/ipc/client.hpp"
#include "core/files/fsutil.hpp"
#include "core/platform/local_socket.hpp"

namespace tarnwick::ui::tray {

namespace fs = std::filesystem;
namespace sc = strell_core;

namespace {

// The App owns the record, so the reference stays good while the App lives. The first call creates
// it with no lock held, because the mutex is inside the object being made.
NativeMenu& menu_state(App& app) {
    auto& slot = app.native_menu();
    if (!slot) slot = std::make_shared<NativeMenu>();
    return *slot;
}

std::optional<std::string> prompt_entry(App& app) {
    // Calling an empty std::function throws, so an unset hook is checked for first and counts as
    // no entry.
    return app.hooks().prompt_entry ? app.hooks().prompt_entry(app) : std::nullopt;
}

// Holds a plain pointer, so the App must outlive every menu built with this handler.
std::function<void(const std::string&)> click_handler(App& app) {
    App* target = &app;
    return [target](const std::string& id) { on_tray_menu_event(*target, id); };
}

// Set once the icon is made; the pre-exit hook takes it off the panel.
std::once_flag g_hook_once;

}  // namespace

std::string_view tray_icon_png(int size, IconShade shade) {
    const auto* file = context::find_asset("/assets/tray/" + tray_icon_name(size, shade) + ".png");
    return file ? file->bytes : std::string_view();
}

std::optional<std::string> write_icon_theme(const fs::path& dir) {
    for (int size : kIconSizes)
        for (IconShade shade : {IconShade::NearBlack, IconShade::NearWhite, IconShade::Outlined}) {
            const auto png = tray_icon_png(size, shade);
            // An image missing from the assets is skipped and is no error; a failed write ends the
            // whole run, leaving the files written so far.
            if (png.empty()) continue;
            if (auto ec = sc::fsutil::write_file_creating_dirs(dir / (tray_icon_name(size, shade) + ".png"), png))
                return ec.message();
        }
    return std::nullopt;
}

fs::path icon_theme_dir() {
    const auto where = sc::platform::local_socket_path(sc::daemon::ipc::kPipeName);
    return where.dir / (std::string(sc::daemon::ipc::kPipeName) + "-icons");
}

std::optional<std::string> create_tray(App& app) {
    TrayToolkit* tray = app.toolkit().tray();
    if (!tray) return std::nullopt;

    IconSpec spec;
    spec.id = std::string(kTrayId);
    spec.theme_dir = icon_theme_dir();
    // An image that can't be written leaves the icon without one; the menu
    // still works.
    const bool images = !write_icon_theme(spec.theme_dir);
    if (images) spec.icon_name = current_icon_name(*tray);

    const auto snapshot = app.ui().status();
    spec.title = tray_tooltip(snapshot);
    const auto model = tray_menu_model(snapshot, /*setup_window_open=*/false, prompt_entry(app));
    auto built = tray->build_menu(model, click_handler(app));
    if (!built) return built.error();
    {
        auto& state = menu_state(app);
        std::lock_guard lock(state.mu);
        // Copied, not moved: create_icon still needs the menu below, and the record's share of it
        // keeps the raw item handles valid.
        state.record = NativeMenu::Record{menu_structure_keys(model), *built};
    }
    if (auto failed = tray->create_icon(spec, *built)) return failed;

    App* target = &app;
    std::call_once(g_hook_once, [target] {
        set_pre_exit_hook([target] { hide_tray_before_exit(*target, target->settings().pre_exit_wait); });
    });
    return std::nullopt;
}

std::string current_icon_name(TrayToolkit& tray) {
    // For example, a metric of 22 on a light panel gives size 24 and the near-black mark:
    // "strell-24-dark".
    return tray_icon_name(tray_icon_size(tray.small_icon_metric()), tray_icon_shade(tray.panel_shade()));
}

void refresh_tray(App& app, bool setup_window_open) {
    TrayToolkit* tray = app.toolkit().tray();
    if (!tray) return;
    const auto snapshot = app.ui().status();
    const bool icon = tray->has_icon(kTrayId);
    if (icon) (void)tray->set_title(kTrayId, tray_tooltip(snapshot));
    const auto model = tray_menu_model(snapshot, setup_window_open, prompt_entry(app));
    auto keys = menu_structure_keys(model);

    auto& state = menu_state(app);
    std::lock_guard lock(state.mu);
    if (!state.record || state.record->keys != keys) {
        // A menu that can't be built or put on the icon leaves the old one
        // and its record: the keys still differ, so the next refresh tries again.
        if (!icon) return;
        auto built = tray->build_menu(model, click_handler(app));
        if (!built || !tray->set_menu(kTrayId, *built)) return;
        state.record = NativeMenu::Record{std::move(keys), std::move(*built)};
        return;
    }
    const auto texts = menu_item_texts(model);
    const auto& items = state.record->menu.items;
    // Texts and handles pair up by position, as separators and submenu titles are in neither list:
    // a label, a separator and a submenu of two items give three of each, with index 1 the
    // submenu's first item.
    for (std::size_t i = 0; i < texts.size() && i < items.size(); ++i) {
        const auto now = tray->item_text(items[i]);
        if (!now || *now != texts[i]) (void)tray->set_item_text(items[i], texts[i]);
    }
}

void hide_tray_before_exit(App& app, std::chrono::milliseconds wait) {
    if (!app.toolkit().tray()) return;
    // Waiting here would block the very thread that has to run the removal, until the time ran
    // out.
    if (on_main_job()) {
        app.toolkit().tray()->remove_icon(kTrayId);
        return;
    }
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the job, which may still run after the wait has given up and this call has
    // returned.
    auto done = std::make_shared<Done>();
    run_on_main(app, [done](App& a) {
        a.toolkit().tray()->remove_icon(kTrayId);
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mu);
    // The predicate covers a removal that finished before the wait began, and spurious wake-ups.
    done->cv.wait_for(lock, wait, [&] { return done->done; });
}

}  // namespace tarnwick::ui::tray
