#include "app/ui/tray_actions.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "app/ui/open.hpp"
#include "app/ui/windows.hpp"
#include "core/runtime/spawn.hpp"
#include "core/settings/service_addresses.hpp"

namespace tarnwick::ui::tray {

namespace sc = strell_core;

namespace {

// The page command answers a closed channel; the tray only takes its marker back.
boost::asio::awaitable<void> send_tray_update(sc::daemon::RequestSender commands, std::filesystem::path marker) {
    sc::daemon::LocalRequest apply = sc::daemon::local::UpdateApply{};
    const bool sent = co_await sc::daemon::send_local_request(std::move(commands), std::move(apply));
    if (!sent) {
        std::error_code ignored;
        std::filesystem::remove(marker, ignored);
    }
}

}  // namespace

void on_tray_menu_event(App& app, std::string_view id) {
    // Taken at the click: two quick clicks on one model line may both ask the same.
    const auto snapshot = app.ui().status();
    if (id == "preferences") return windows::open_preferences_window(app);
    if (id == "setup") return windows::open_setup_window(app);
    if (id == "control") return open::open_web_url(open::control_web_url());
    if (id == "workspace") return open::open_web_url(sc::kWorkspaceUrl);
    if (id == "update") {
        auto marker = windows::write_update_marker(app.ui().root);
        return sc::runtime::spawn(app.executor(), "tray update request",
                                  send_tray_update(app.ui().channels.commands, std::move(marker)));
    }
    if (id == "quit") return request_quit(app);
    if (id == "prompt") {
        // The connect prompt's bubble, forward with the keyboard's focus.
        return run_on_main(app, [](App& a) {
            if (a.toolkit().has_window(windows::kConnectPromptLabel)) windows::show_and_focus_window(a, windows::kConnectPromptLabel);
        });
    }
    constexpr std::string_view serve_prefix = "serve:";
    if (!id.starts_with(serve_prefix)) return;
    const auto pipeline_id = id.substr(serve_prefix.size());
    for (const auto& m : snapshot.models) {
        if (m.pipeline_id != pipeline_id) continue;
        // A full or closed channel drops the toggle: the menu shows the state as it is.
        (void)app.ui().channels.commands.try_send(
            sc::daemon::LocalRequest(sc::daemon::local::SetServing{!m.serving, m.pipeline_id, std::nullopt}));
        return;
    }
}

}  // namespace tarnwick::ui::tray
