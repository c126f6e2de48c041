#include "app/ui/status_pump.hpp"

#include <string>

#include "app/ui/toolkit.hpp"
#include "app/ui/tray.hpp"
#include "app/ui/windows.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui {

namespace sc = strell_core;
using sc::daemon::status::Phase;

void start_status_pump(App& app, bool session_missing) {
    sc::runtime::spawn(app.executor(), "status pump", status_pump(&app, session_missing));
}

boost::asio::awaitable<void> status_pump(App* app, bool session_missing) {
    const auto watch = app->ui().channels.status;
    // Never empty once a snapshot was seen, so the first one always refreshes.
    std::string last_tray_signature;
    bool setup_opened = session_missing;
    // The channel's initial value counts as seen: the pages read it
    // themselves, and the tray was made from it. Anything the agent published
    // before this task first ran is still new.
    std::uint64_t seen = 0;
    for (;;) {
        auto snapshot = co_await watch.next(seen);
        if (!snapshot) co_return;
        seen = snapshot->version;
        const auto& status = **snapshot;

        std::string json;
        sc::daemon::status::write_status_snapshot(status, json);
        const bool needs_setup = status.phase == Phase::NeedsSetup;
        const bool open_setup = needs_setup && !setup_opened;
        setup_opened = needs_setup;
        bool refresh = false;
        if (auto signature = tray::tray_signature(status); signature != last_tray_signature) {
            last_tray_signature = std::move(signature);
            refresh = true;
        }
        // One hand-over per snapshot, its effects in their order: the pages,
        // the set-up window, the tray.
        run_on_main(*app, [script = event_script(kStatusEvent, json), open_setup, refresh](App& a) {
            for (const auto& label : a.toolkit().window_labels()) a.toolkit().run_script(label, script);
            if (open_setup) windows::open_setup_window(a);
            if (refresh) windows::refresh_tray_setup_state(a);
        });
    }
}

}  // namespace tarnwick::ui
