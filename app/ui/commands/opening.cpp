// The commands that open the application's windows, Control's pages, the
// workspace and the logs folder, read and change the theme, switch start at
// login, quit and update. Opening is fire-and-forget: what fails is logged
// where it fails and the page hears success.

#include "app/ui/commands/opening.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/ui/commands/bodies.hpp"
#include "app/ui/open.hpp"
#include "app/ui/theme_change.hpp"
#include "app/ui/windows.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/service.hpp"
#include "core/settings/service_addresses.hpp"

namespace tarnwick::ui::commands {

namespace sc = strell_core;

namespace {

constexpr std::string_view kNull = "null";

// Accepts only ids that can stand in a URL path unescaped. A '/', '?' or '%' would change which
// page the address names, so one such character refuses the whole id, as does an empty one.
bool is_routing_id(std::string_view id) {
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Leaves bytes outside A to Z as they are, whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The host part the refusal names: after the first "://" up to the next '/',
// or the whole text without a "://".
std::string_view shown_host(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return url;
    const auto rest = url.substr(sep + 3);
    return rest.substr(0, rest.find('/'));
}

// Repeated prefixes all go, and a path stays: only the front of the text is touched.
std::string without_https_prefixes(std::string_view s) {
    while (s.starts_with("https://")) s.remove_prefix(8);
    return std::string(s);
}

}  // namespace

// Without a device id, or with one that can't go into a path as it is, the answer is Control's own
// address. Otherwise id "pc_1" with intent "manage" adds "/devices/pc_1/routing?intent=manage".
// Neither `control` nor `intent` is checked here: a trailing slash on the first would be doubled,
// and the second must need no escaping.
std::string routing_page_address(std::string_view control, const std::optional<std::string>& device_id,
                                 std::string_view intent) {
    if (!device_id || !is_routing_id(*device_id)) return std::string(control);
    return fmt::format("{}/devices/{}/routing?intent={}", control, *device_id, intent);
}

std::optional<std::string_view> https_authority(std::string_view url) {
    constexpr std::string_view prefix = "https://";
    if (!url.starts_with(prefix) || url.size() == prefix.size()) return std::nullopt;
    auto rest = url.substr(prefix.size());
    rest = rest.substr(0, rest.find('/'));
    // Text before an '@' is user information and the real host follows it, so an address could
    // show one host and lead to another.
    if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
    return rest;
}

// Letter case is ignored, but ports are compared as text: "host" and "host:443" differ. Two
// addresses that both lack an https authority don't match either.
bool same_https_authority(std::string_view a, std::string_view b) {
    const auto x = https_authority(a);
    const auto y = https_authority(b);
    if (!x || !y || x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
        if (ascii_lower((*x)[i]) != ascii_lower((*y)[i])) return false;
    return true;
}

// Passes an address on the Control in use or on the built-in default one. Only the authority
// counts, so any path or query on those hosts is accepted.
sc::Expected<void, std::string> check_verification_url(std::string_view url, std::string_view control) {
    if (same_https_authority(url, control) || same_https_authority(url, sc::kDefaultControlUrl)) return {};
    LOG_WARN(windows::kWindowsTarget, "approval page isn't on Control's address; not opened", {"url", url},
             {"control", control});
    return sc::unexpected(fmt::format("Strell didn't open the approval page: it's on {}, not on Control's address ({}).",
                                      shown_host(url), without_https_prefixes(control)));
}

sc::Expected<bool, std::string> run_at_login_answer(bool installed_copy) {
    if (!installed_copy) return sc::unexpected(std::string(kOnlyInstalledStartsAtLogin));
    const auto entry = sc::platform::logon_entry_path();
    std::error_code ec;
    // With `ec` given, a failed lookup doesn't throw; it counts as no entry.
    if (!entry || !std::filesystem::exists(*entry, ec)) return sc::unexpected(std::string(sc::platform::kNoLogonEntry));
    auto enabled = sc::platform::logon_task_enabled();
    if (!enabled) return sc::unexpected(enabled.error().to_string());
    return *enabled;
}

sc::Expected<void, std::string> set_run_at_login_answer(bool installed_copy, const std::filesystem::path& root,
                                                        bool enabled) {
    // The same two checks as in `run_at_login_answer`, in the same order, so reading and changing
    // the switch are refused for the same reasons. Nothing is changed until both have passed.
    if (!installed_copy) return sc::unexpected(std::string(kOnlyInstalledStartsAtLogin));
    const auto entry = sc::platform::logon_entry_path();
    std::error_code ec;
    if (!entry || !std::filesystem::exists(*entry, ec)) return sc::unexpected(std::string(sc::platform::kNoLogonEntry));
    auto done = sc::platform::set_logon_task_enabled(sc::paths::installed_exe_path(root), root, enabled);
    if (!done) return sc::unexpected(done.error().to_string());
    return {};
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::OpenPreferences) {
    windows::open_preferences_window(*ctx.app);
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::OpenSetup) {
    windows::open_setup_window(*ctx.app);
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenWorkspace) {
    open::open_web_url(sc::kWorkspaceUrl);
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenControl) {
    open::open_web_url(open::control_web_url());
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::OpenControlRouting call) {
    // Checked before any address is built, because `routing_page_address` puts the intent in
    // unescaped.
    if (call.intent != "manage" && call.intent != "setup")
        co_return sc::unexpected(std::string(kUnknownRoutingIntent));
    std::optional<std::string> device_id;
    // The id is copied out, since the snapshot is released at the end of this `if`. With no device
    // in it, the id stays empty and Control's own page opens.
    if (const auto snapshot = ctx.app->ui().channels.status.snapshot(); snapshot->device)
        device_id = snapshot->device->device_id;
    open::open_web_url(routing_page_address(open::control_web_url(), device_id, call.intent));
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenVerification call) {
    const auto control = open::control_web_url();
    // Has to precede the opening, as the address comes from the page's call.
    if (auto allowed = check_verification_url(call.url, control); !allowed) co_return sc::unexpected(allowed.error());
    open::open_web_url(call.url);
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::OpenLogs) {
    open::open_folder(sc::paths::logs_dir(ctx.app->ui().root));
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::GetTheme) {
    std::string out;
    // Quoted because an answer is JSON: a bare theme name wouldn't parse.
    sc::json::append_quoted(out, theme::theme_name(theme::current_theme(ctx.app->ui().root)));
    co_return out;
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetTheme call) {
    // A value here is the failure's text; an empty result means the theme was applied.
    if (auto failed = theme::apply_theme(call.theme, *ctx.app)) co_return sc::unexpected(std::move(*failed));
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::RunAtLogin) {
    auto on = run_at_login_answer(sc::paths::is_installed_copy(ctx.app->ui().root));
    if (!on) co_return sc::unexpected(std::move(on.error()));
    co_return std::string(*on ? "true" : "false");
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetRunAtLogin call) {
    const auto& root = ctx.app->ui().root;
    auto done = set_run_at_login_answer(sc::paths::is_installed_copy(root), root, call.enabled);
    if (!done) co_return sc::unexpected(std::move(done.error()));
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::QuitApp) {
    request_quit(*ctx.app);
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::ApplyUpdate) {
    // Written before the request goes out, so the marker is in place by the time the agent can act
    // on it.
    const auto marker = windows::write_update_marker(ctx.app->ui().root);
    sc::daemon::LocalRequest apply = sc::daemon::local::UpdateApply{};
    auto sent = co_await send_to_agent(ctx.app->ui().channels.commands, std::move(apply));
    if (!sent) {
        std::error_code ignored;
        // No update will follow an undelivered request, so the marker is taken back. A failed
        // removal is ignored to let the page hear why the send failed. Success, in turn, means
        // only that the request was queued.
        std::filesystem::remove(marker, ignored);
        co_return sc::unexpected(std::move(sent.error()));
    }
    co_return std::string(kNull);
}

}  // namespace tarnwick::ui::commands
