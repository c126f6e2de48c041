#include "app/main/presence_commands.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "app/connect/disconnect_all.hpp"
#include "app/main/interrupts.hpp"
#include "app/registration/register_device.hpp"
#include "app/uninstall/removal.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/control/client.hpp"
#include "core/files/fsutil.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/local_socket.hpp"
#include "core/platform/service.hpp"
#include "core/platform/supervise.hpp"
#include "core/state/session.hpp"

namespace tarnwick::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;
namespace calls = strell_core::daemon::agent_calls;
namespace platform = strell_core::platform;
using sc::Result;

namespace {

Result<void> fail_with(std::string text) { return sc::unexpected(sc::CoreError::other(std::move(text))); }

// service install's blocking part; what the command link's step has to say.
Result<std::optional<platform::PathNote>> install_service(const fs::path& root,
                                                          const sc::first_run::InstallSettings& settings) {
    const fs::path installed = sc::paths::installed_exe_path(root);
    // The entry starts the root's copy, which this one must first become.
    if (!platform::is_current_exe(installed)) {
        if (auto running = platform::current_exe_path()) {
            if (auto copied = sc::first_run::copy_program_into_root(*running, root, settings); !copied)
                return sc::unexpected(std::move(copied.error()));
        }
    }
    return sc::first_run::install_presence(root);
}

// Starting what the entry starts needs the entry, as the session would.
// What `service start` says without a login entry: the step that makes one.
Result<void> no_logon_entry() {
    return fail_with(std::string(platform::kNoLogonEntry) + "; set it up with `" +
                     console::program_invocation("service install") + "`");
}

Result<void> start_service(const fs::path& root) {
    if (!platform::logon_entry_present()) return no_logon_entry();
    return platform::run_logon_task(sc::paths::installed_exe_path(root), root);
}

// What reset --hard could do about the device's registration.
enum class Retired { NoSession, Deregistered, NotDeregistered };

std::string reset_summary(bool hard, Retired retired) {
    if (!hard)
        return "reset: deployed state cleared, session kept; start the agent again with `" +
               calls::agent_start_invocation() + "`";
    switch (retired) {
        case Retired::Deregistered: return "reset (hard): deregistered and session removed";
        case Retired::NoSession: return "reset (hard): no session was stored; deployed state cleared";
        case Retired::NotDeregistered:
            return "reset (hard): session removed; this device wasn't deregistered, so remove it in Control";
    }
    return {};
}

// What would connect the apps again by itself once a model serves after a
// new registration: the changes waiting for an app to close (cancelled) and
// the apps taken off the gateway to tick again (disconnected as the command
// line's disconnect does). Connections that stand stay.
void release_waiting_and_paused_apps(const fs::path& root, std::ostream& out, std::ostream& err) {
    const fs::path dir = sc::paths::connect_state_dir(root);
    for (const sc::state::Pending& change : sc::connect::load_pending_changes(dir)) {
        auto cancelled = sc::connect::cancel_waiting_change(dir, change.tool);
        if (!cancelled)
            err << "warning: couldn't cancel the change waiting for " << change.tool << ": "
                << cancelled.error().to_string() << "\n";
        else if (*cancelled)
            out << "Cancelled the change waiting for " << change.tool << ".\n";
    }
    for (const sc::connect::ToolIntegration* tool : sc::connect::all_integrations()) {
        if (!sc::connect::is_tool_paused(dir, tool->id())) continue;
        if (auto undone = sc::connect::disconnect_from_cli(*tool, dir, std::nullopt, out, err); !undone)
            err << "warning: couldn't disconnect " << tool->label() << ": " << undone.error().to_string() << "\n";
    }
    // A project's entry has no disconnect of its own to take it off.
    if (!sc::connect::load_paused(dir).empty()) {
        auto lock = sc::connect::ConnectRecordsLock::take(dir);
        auto cleared =
            lock ? sc::connect::save_paused(*lock, dir, {}) : Result<void>(sc::unexpected(std::move(lock.error())));
        if (!cleared)
            err << "warning: the apps to connect again when a model serves couldn't be forgotten: "
                << cleared.error().to_string() << "\n";
    }
}

// reset's file work, once the agent has gone.
Result<void> remove_reset_files(const fs::path& root, command::Reset reset, console::Console console) {
    if (reset.hard) {
        release_waiting_and_paused_apps(root, console.out, console.err);
        if (auto removed = sc::state::remove_session(root); !removed) return removed;
        registration::remove_files_or_warn({sc::paths::analytics_file(root), sc::paths::setup_attempt_file(root)},
                                           console.err);
    }
    registration::clear_deployed_state(root, console.err);
    if (reset.artifacts) {
        // One attempt each: the agent has stopped, so nothing should hold them.
        for (const fs::path& folder : {root / "engines", sc::paths::models_dir(root)}) {
            std::error_code ec;
            const auto removed = fs::remove_all(folder, ec);
            if (ec && !sc::fsutil::is_not_found(ec))
                console.err << "warning: could not remove " << folder.string() << ": " << ec.message() << "\n";
            else if (removed > 0)
                console.out << "removed " << folder.string() << "\n";
        }
    }
    return {};
}

// The agent's stop ends its supervisor too, except one waiting to restart a
// crashed agent, which no request reaches: that one is stopped here.
asio::awaitable<void> stop_agent_and_supervisor(fs::path root, console::Console console,
                                                sc::runtime::BlockingPool& blocking, PresenceSettings settings) {
    co_await calls::stop_agent_and_wait(console.err, settings.agent);
    auto stop = [root, s = settings.supervisors] {
        return platform::stop_supervisors(sc::paths::installed_exe_path(root), sc::paths::supervisor_pid_file(root), s);
    };
    const auto stopped = co_await blocking.run(std::move(stop));
    for (const platform::StoppedSupervisor& one : stopped) {
        if (one.ended)
            console.out << "ended the agent's supervisor (pid " << one.pid << "), which didn't stop when asked\n";
        else
            console.out << "stopped the agent's supervisor (pid " << one.pid << ")\n";
    }
    console.out << std::flush;
}

// The deregistration, its wait said once it lasts: two attempts at most, each
// within its limit.
asio::awaitable<Result<void>> deregister_noted(const sc::control::ControlClient& client,
                                               const PresenceSettings& settings) {
    auto asked = sc::control::deregister(client, settings.deregister);
    co_return co_await calls::noting_long_wait(settings.agent, "Control to deregister this device",
                                               2 * settings.deregister.limit, std::move(asked));
}

void warn_unreadable_session(std::ostream& err, const sc::CoreError& error) {
    err << "warning: session unreadable (" << error.to_string() << "); resetting anyway\n";
}

void warn_deregister_failed(std::ostream& err, const sc::CoreError& error) {
    err << "warning: deregister failed (" << error.to_string() << "); removing local session anyway\n";
}

// What the journal left in the connect state folder: each record is the
// only copy of some app's own settings, and each change or prepared file the
// only copy of a change cut short.
Result<std::size_t> journal_files_left(const fs::path& connect_dir) {
    std::error_code ec;
    fs::directory_iterator it(connect_dir, ec);
    if (ec) {
        if (sc::fsutil::is_not_found(ec) || ec == std::errc::not_a_directory) return std::size_t{0};
        return sc::unexpected(sc::fsutil::read_failure(connect_dir.string(), ec));
    }
    std::size_t count = 0;
    for (const auto& entry : it) {
        const fs::path& p = entry.path();
        if (sc::connect::is_journal_record_name(p) || p.extension() == ".change" || p.extension() == ".prepared")
            ++count;
    }
    return count;
}

// What the user can do about connections that stand in the way.
std::string what_to_do_next() {
    return "see them with `" + console::program_invocation("connect --list") + "`, undo them with `" +
           console::program_invocation("disconnect --all") + "`, then run `" + console::program_invocation("uninstall") +
           "` again";
}

// One message to follow: what stands in the way, app by app, and the way
// out of each; `disconnect --all` can't get past any of them.
std::string nothing_removed_text(const std::vector<connect::KeptForApp>& in_the_way) {
    return "uninstall stopped before removing anything: " + connect::way_out_of(in_the_way) + "; then run `" +
           console::program_invocation("uninstall") + "` again";
}

// The steps an uninstall took before it stopped, for the user to know, with
// the way back from them.
std::string already_done(bool unlisted, bool stopped) {
    const std::string install = "`" + console::program_invocation("service install") + "`";
    if (unlisted && stopped)
        return "It has already removed the login entry and stopped the agent (" + install + " brings both back); ";
    if (unlisted) return "It has already removed the login entry (" + install + " brings it back); ";
    if (stopped) return "It has already stopped the agent; ";
    return {};
}

std::string records_kept_text(std::size_t left, const fs::path& connect_dir, bool unlisted, bool stopped) {
    const std::string done = already_done(unlisted, stopped);
    return "uninstall stopped before removing files: " + std::to_string(left) +
           " connection(s) couldn't be undone; their records stay in " + platform::display_path(connect_dir) + ". " + done +
           what_to_do_next();
}

void warn_not_undone(std::ostream& err, const sc::CoreError& error) {
    err << "warning: could not undo `" << console::program_invocation("connect") << "` (" << error.to_string()
        << "); a tool may still point at this device\n";
}

void warn_not_deregistered(std::ostream& err, const sc::CoreError& error) {
    err << "warning: could not deregister from Control (" << error.to_string() << "); remove this device in Control\n";
}

// The uninstall once its mark is written: each step done stays done when a
// later one fails.
asio::awaitable<Result<void>> uninstall_marked(command::Uninstall uninstall, fs::path root, console::Console console,
                                               sc::runtime::BlockingPool& blocking, PresenceSettings settings,
                                               std::optional<UnbrokenStep>& step) {
    // Kept in memory for the deregistration, which comes after the session
    // file has gone with the root. An unreadable session counts as none.
    std::optional<sc::state::Identity> identity;
    if (!uninstall.keep_registration) {
        auto read = [root] { return sc::state::load_session(root); };
        auto loaded = co_await blocking.run(std::move(read));
        if (loaded && *loaded) identity = std::move((**loaded).identity);
    }

    // Nothing goes while a change cut short that can't be settled, or a
    // record that can't be read, stands in the way: the app may still point
    // at this device, and the journal holds the only copy of what it had.
    auto in_the_way = co_await connect::connections_in_the_way(root, console, blocking);
    if (!in_the_way) co_return fail_with("uninstall stopped before removing anything: " + in_the_way.error().to_string());
    if (!in_the_way->empty()) co_return fail_with(nothing_removed_text(*in_the_way));

    // The last point at which a Ctrl-C leaves everything as it was.
    if (interrupt_waiting()) co_return fail_with("uninstall stopped before removing anything");
    // Before the agent stops, so that nothing starts it again; no entry is
    // nothing to remove.
    auto unlist = [] { return platform::delete_logon_task().has_value(); };
    const bool unlisted = co_await blocking.run(std::move(unlist));
    const std::string until = "it goes on until " + std::string(platform::kProductName) + " is removed from this device";
    step->now_finishing(unlisted ? "the uninstall has removed the login entry, so " + until : "the uninstall is under way; " + until);
    const bool agent_ran = co_await calls::agent_answers(settings.agent);
    co_await stop_agent_and_supervisor(root, console, blocking, settings);

    auto undone = co_await connect::disconnect_all(root, /*for_uninstall=*/true, console, blocking);
    const fs::path connect_dir = sc::paths::connect_state_dir(root);
    auto count = [connect_dir] { return journal_files_left(connect_dir); };
    auto left = co_await blocking.run(std::move(count));
    if (!left) co_return fail_with("uninstall stopped before removing files: " + left.error().to_string());
    if (*left > 0) co_return fail_with(records_kept_text(*left, connect_dir, unlisted, agent_ran));
    if (!undone) warn_not_undone(console.err, undone.error());

    auto cleanup = [root, console, removal = settings.removal] {
        remove_installation(root, console.err, removal);
    };
    std::optional<std::string> cleanup_failure;
    try {
        co_await blocking.run(std::move(cleanup));
    } catch (const std::exception& e) {
        cleanup_failure = e.what();
    }
    if (cleanup_failure) co_return fail_with("uninstall cleanup failed: " + *cleanup_failure);

    console.out << "tarnwick removed from this device.\n" << std::flush;
    // Cut short once nothing is left here: Control alone still knows the device.
    if (identity && interrupt_waiting())
        console.err << "warning: stopped before deregistering from Control; remove this device in Control\n"
                    << std::flush;
    // Nothing is left half done here from now on: a Ctrl-C ends the command.
    step.reset();
    if (identity) {
        console.out << "Deregistering from Control\u2026\n" << std::flush;
        const sc::control::ControlClient client = sc::control::control_client_new(std::move(identity));
        auto gone = co_await deregister_noted(client, settings);
        if (gone)
            console.out << "Deregistered from Control.\n" << std::flush;
        else
            warn_not_deregistered(console.err, gone.error());
    }
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_service(ServiceSubcommand child, fs::path root, console::Console console,
                                          sc::runtime::BlockingPool& blocking, PresenceSettings settings) {
    switch (child) {
        case ServiceSubcommand::Install: {
            auto install = [root, s = settings.install] { return install_service(root, s); };
            auto installed = co_await blocking.run(std::move(install));
            if (!installed) co_return sc::unexpected(std::move(installed.error()));
            if (*installed && (*installed)->warning) console.err << "warning: " << (*installed)->text << "\n" << std::flush;
            else if (*installed) console.out << (*installed)->text << "\n" << std::flush;
            co_return Result<void>{};
        }
        case ServiceSubcommand::Uninstall: {
            auto remove = [] { return platform::delete_logon_task(); };
            co_return co_await blocking.run(std::move(remove));
        }
        case ServiceSubcommand::Start: {
            auto listed = [] { return platform::logon_entry_present(); };
            if (!co_await blocking.run(std::move(listed))) co_return no_logon_entry();
            // A start beside a running agent would only be refused where no
            // one reads it: said here instead.
            const platform::LocalSocketPath pipe = settings.agent.pipe;
            if (co_await calls::agent_answers(settings.agent)) {
                console.out << platform::kProductName << " is already running; nothing was started\n" << std::flush;
                co_return Result<void>{};
            }
            auto holder = [pipe] { return platform::instance_holder(pipe); };
            if (auto held = co_await blocking.run(std::move(holder)))
                co_return fail_with("the agent (pid " + std::to_string(*held) +
                                    ") runs but doesn't answer, so nothing was started; its supervisor starts it "
                                    "again, or `" + console::program_invocation("service stop") + "` ends it");
            auto start = [root] { return start_service(root); };
            co_return co_await blocking.run(std::move(start));
        }
        case ServiceSubcommand::Stop:
            // Ending what the entry started is asking the agent and its
            // supervisor to go, which can't fail once they have gone.
            co_await stop_agent_and_supervisor(std::move(root), console, blocking, std::move(settings));
            co_return Result<void>{};
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_reset(command::Reset reset, fs::path root, console::Console console,
                                        sc::runtime::BlockingPool& blocking, PresenceSettings settings) {
    Retired retired = Retired::NoSession;
    // From the deregistration on, the session goes whatever comes: a
    // session left behind would show a device Control may no longer know.
    std::optional<UnbrokenStep> unbroken;
    if (reset.hard) {
        auto read = [root] { return sc::state::load_session(root); };
        auto loaded = co_await blocking.run(std::move(read));
        if (!loaded) {
            warn_unreadable_session(console.err, loaded.error());
            retired = Retired::NotDeregistered;
        } else if (*loaded) {
            unbroken.emplace("the reset goes on until this device's session is removed, as Control may have "
                             "forgotten the device already");
            const sc::control::ControlClient client = sc::control::control_client_new((**loaded).identity);
            auto gone = co_await deregister_noted(client, settings);
            if (gone) {
                retired = Retired::Deregistered;
            } else {
                warn_deregister_failed(console.err, gone.error());
                retired = Retired::NotDeregistered;
            }
        }
    }
    co_await calls::stop_agent_and_wait(console.err, settings.agent);

    auto remove = [root, reset, console] { return remove_reset_files(root, reset, console); };
    auto removed = co_await blocking.run(std::move(remove));
    if (!removed) co_return removed;
    console.out << reset_summary(reset.hard, retired) << "\n" << std::flush;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_uninstall(command::Uninstall uninstall, fs::path root, console::Console console,
                                            sc::runtime::BlockingPool& blocking, PresenceSettings settings) {
    // Nothing of a root that isn't there is touched, and nothing said removed:
    // the login entry, the command's link and a running agent may well be
    // another root's.
    auto there = [root] {
        std::error_code ec;
        return fs::symlink_status(root, ec).type() != fs::file_type::not_found;
    };
    if (!co_await blocking.run(std::move(there)))
        co_return fail_with("nothing was removed: there is no " + std::string(platform::kProductName) + " at " +
                            platform::display_path(root) + " (give the folder it was installed in with --root)");
    // A Ctrl-C from here on either stops it before anything is removed or,
    // once the login entry is gone, lets it finish what it removes here.
    std::optional<UnbrokenStep> step(std::in_place, "stopping the uninstall before it removes anything");
    // First of all: from here on a desktop start waits instead of starting
    // in a folder that is going away.
    auto mark = [root, console] { (void)tarnwick::uninstall::write_removal_mark(root, console.err); };
    co_await blocking.run(std::move(mark));
    auto done = co_await uninstall_marked(uninstall, root, console, blocking, settings, step);
    if (!done) {
        // No removal is coming, so a desktop start has nothing to wait for.
        auto unmark = [root] {
            std::error_code ignored;
            fs::remove(tarnwick::uninstall::removal_mark_path(root), ignored);
        };
        co_await blocking.run(std::move(unmark));
    }
    co_return done;
}

}  // namespace tarnwick::main
