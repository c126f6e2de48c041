/*
 * Carries one parsed subcommand from the command line to an exit code. run_command_to_exit awaits
 * run_command, which completes the wait settings, bundles root, console, pool and settings into an
 * ArmContext and lets std::visit choose the Dispatch overload for the command. That overload
 * passes a copy of the context to the matching arm coroutine, except for Run, which throws.
 * Failures travel back as the error of an Outcome and are printed once, in run_command_to_exit, so
 * an arm that printed its own error would show it twice.
 */
#include "app/main/run_command.hpp"

#include <ostream>
#include <string>

#include "app/connect/connect_commands.hpp"
#include "app/main/enrol_commands.hpp"
#include "app/main/presence_commands.hpp"
#include "app/registration/setup.hpp"
#include "app/status/status_command.hpp"
#include "app/status/wording.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/programs/process_utils.hpp"
#include "core/settings/paths.hpp"
#include "core/update/boot_guard.hpp"

namespace tarnwick::main {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace calls = strell_core::daemon::agent_calls;
namespace ipc = strell_core::daemon::ipc;
using console::CommandEnd;
using Outcome = sc::Result<CommandEnd>;

namespace {

// What every arm gets besides its own values.
struct ArmContext {
    std::filesystem::path root;
    console::Console console;
    // A reference, unlike the root and settings beside it: copies of the context share one pool,
    // which has to live until the arm has ended.
    sc::runtime::BlockingPool& blocking;
    RunnerSettings settings;
};

// Maps a success without a value to Done and passes an error through. An arm that ends here can
// therefore not report UsageShown; only the setup and register arms can, because they return their
// callee's Outcome unconverted.
Outcome done(sc::Result<void> r) {
    if (!r) return sc::unexpected(std::move(r.error()));
    return CommandEnd::Done;
}

// The way back from an update on trial, by a person's choice: with no agent
// running, the program on trial goes aside and the installed one starts.
asio::awaitable<Outcome> roll_back_arm(ArmContext ctx) {
    // Asked before anything is changed: the job below ends by starting the agent, so one that
    // still answers would be left running beside the new one.
    if (co_await calls::agent_answers(ctx.settings.agent))
        co_return sc::unexpected(sc::CoreError::other("an agent is running; stop it first with `" +
                                                      console::program_invocation("service stop") + "`"));
    // Reading the record, rolling back and starting the program all block, so they run as one job
    // on the pool. The root is copied in, which leaves the job without references into this
    // coroutine.
    auto job = [root = ctx.root]() -> sc::Result<std::string> {
        // Read before the rollback, because the texts at the end still need `from` once the
        // rollback has been carried out.
        const auto record = sc::update::read_update_record(root);
        // A missing record and a record in another phase end alike: there is nothing to undo.
        if (!record || record->phase != sc::update::UpdatePhase::pending)
            return sc::unexpected(sc::CoreError::other("no update waits to be confirmed here, so there is nothing to roll back"));
        if (auto rolled = sc::update::roll_back_unconfirmed_update(root, sc::update::RollbackCause::chosen); !rolled)
            return sc::unexpected(std::move(rolled.error()));
        // By now the rollback itself has succeeded, so a failed start isn't returned as an error.
        // It becomes part of the result text with the command that starts the agent by hand, and
        // the exit code stays 0.
        if (auto ec = sc::process_utils::start_detached(root, {"run"}))
            return "rolled back to " + record->from + "; it didn't start (" + ec.message() + "): start it with `" +
                   console::program_invocation("service start") + "`";
        return "rolled back to " + record->from + "; the agent starts again";
    };
    auto done_back = co_await ctx.blocking.run(std::move(job));
    if (!done_back) co_return sc::unexpected(std::move(done_back.error()));
    ctx.console.out << *done_back << "\n";
    co_return CommandEnd::Done;
}

// An update on trial (its program beside the installed one) is what a new
// update waits for: said before the wait.
std::optional<std::string> update_on_trial_note(const std::filesystem::path& root) {
    const auto record = sc::update::read_update_record(root);
    std::error_code ec;
    // A pending record alone doesn't count; the trial program must also be on disk. The error_code
    // overload of exists keeps a file system error from throwing, and such an error reads as no
    // file, hence no note.
    if (!record || record->phase != sc::update::UpdatePhase::pending ||
        !std::filesystem::exists(sc::paths::trial_binary_path(root), ec))
        return std::nullopt;
    return "the update to " + record->to + " is on trial; a new update waits until it has confirmed";
}

// The agent answers once the check or the staging has ended, with what came
// of it: printed, and a refusal fails. An agent that only confirms the
// request (Ok) has it carried out on its own.
asio::awaitable<Outcome> update_arm(command::Update update, ArmContext ctx) {
    // Rolling back takes precedence over `check` and sends no update request to the agent.
    if (update.roll_back) co_return co_await roll_back_arm(std::move(ctx));
    // Both branches are spelled out as ipc::Request, since the conditional operator needs one
    // common type and the two request structs are unrelated.
    ipc::Request request =
        update.check ? ipc::Request(ipc::request::UpdateNow{}) : ipc::Request(ipc::request::UpdateApply{});
    // Handed to expect_ok_reply as the confirmation for a bare Ok; a Done reply brings its own
    // text and leaves this one unused.
    const std::string text = update.check ? "update check triggered; see " + console::program_invocation("status")
                                          : std::string(update_apply_text());
    if (!update.check) {
        auto trial = [root = ctx.root] { return update_on_trial_note(root); };
        // Flushed at once, because the request that follows can take long and a buffered note
        // would show up only after the wait it explains.
        if (auto noted = co_await ctx.blocking.run(std::move(trial))) ctx.console.out << *noted << "\n" << std::flush;
    }
    auto answered = co_await calls::ask_agent(std::move(request), ctx.settings.agent);
    if (answered) {
        // Only a Done reply ends here. Any other reply falls through to expect_ok_reply below,
        // which settles success or failure.
        if (const auto* said = std::get_if<ipc::reply::Done>(&*answered)) {
            ctx.console.out << said->text << "\n";
            co_return CommandEnd::Done;
        }
    } else {
        // The note adds to the failure and doesn't replace it: it goes to `err` first, then the
        // unanswered request still reaches expect_ok_reply, whose error fails the command.
        auto note = [root = ctx.root] { return status::unconfirmed_update_note(root); };
        if (auto noted = co_await ctx.blocking.run(std::move(note))) ctx.console.err << *noted << "\n";
    }
    co_return done(calls::expect_ok_reply(answered, text, ctx.console.out));
}

asio::awaitable<Outcome> status_arm(command::Status c, ArmContext ctx) {
    status::StatusOptions options{c.json, std::move(c.diagnostics)};
    co_return done(co_await status::run_status(std::move(ctx.root), std::move(options), ctx.console, ctx.blocking,
                                               ctx.settings.agent));
}

// Takes the context by value so that the root can be moved out of it; the models and serve arms
// give up their own copy here and can't use it afterwards.
models::ModelsContext models_context(ArmContext ctx) {
    return {std::move(ctx.root), ctx.console, ctx.blocking, ctx.settings.agent, ctx.settings.model_waits};
}

asio::awaitable<Outcome> models_arm(command::Models c, ArmContext ctx) {
    co_return done(co_await models::run_models(c.json, std::move(c.child), models_context(std::move(ctx))));
}

asio::awaitable<Outcome> serve_arm(command::Serve c, ArmContext ctx) {
    co_return done(co_await models::run_serve(std::move(c.model), c.stop, models_context(std::move(ctx))));
}

// Returns the Outcome of run_setup as it is, so a usage text shown there keeps its exit code 2.
// Passing it through done() wouldn't compile, as that takes a Result<void>.
asio::awaitable<Outcome> setup_arm(command::Setup args, ArmContext ctx) {
    registration::SetupSettings settings{ctx.settings.sign_in, {ctx.settings.agent, ctx.settings.deregister}};
    co_return co_await registration::run_setup(std::move(args), std::move(ctx.root), ctx.console, std::move(settings));
}

// Copies the settings that service, reset and uninstall share. It only reads the context, so the
// arms can still move the root out of it afterwards.
PresenceSettings presence_settings(const ArmContext& ctx) {
    return {ctx.settings.agent, ctx.settings.deregister, ctx.settings.install, ctx.settings.removal,
            ctx.settings.supervisors};
}

asio::awaitable<Outcome> service_arm(command::Service c, ArmContext ctx) {
    auto settings = presence_settings(ctx);
    co_return done(co_await run_service(c.child, std::move(ctx.root), ctx.console, ctx.blocking, std::move(settings)));
}

asio::awaitable<Outcome> reset_arm(command::Reset c, ArmContext ctx) {
    auto settings = presence_settings(ctx);
    co_return done(co_await run_reset(c, std::move(ctx.root), ctx.console, ctx.blocking, std::move(settings)));
}

asio::awaitable<Outcome> uninstall_arm(command::Uninstall c, ArmContext ctx) {
    auto settings = presence_settings(ctx);
    co_return done(co_await run_uninstall(c, std::move(ctx.root), ctx.console, ctx.blocking, std::move(settings)));
}

asio::awaitable<Outcome> connect_arm(command::Connect c, ArmContext ctx) {
    // The listing wins over everything else: with `list` set, a tool, model or project given
    // alongside is not looked at.
    if (c.list)
        co_return done(co_await connect::print_connection_listing(std::move(ctx.root), ctx.console, ctx.blocking,
                                                                  ctx.settings.agent));
    // The parser gives a tool whenever --list isn't given.
    connect::ConnectRequest request{c.tool.value_or(std::string()), std::move(c.model), c.context,
                                    std::move(c.project), c.print};
    co_return done(co_await connect::run_connect(std::move(request), std::move(ctx.root), ctx.console, ctx.blocking,
                                                 ctx.settings.agent));
}

asio::awaitable<Outcome> disconnect_arm(command::Disconnect c, ArmContext ctx) {
    // An empty optional is how run_disconnect is told to take every tool, so `all` overrides a
    // tool named with it. The project is passed on in both cases.
    std::optional<std::string> tool = c.all ? std::nullopt : std::move(c.tool);
    co_return done(co_await connect::run_disconnect(std::move(tool), std::move(c.project), std::move(ctx.root),
                                                    ctx.console, ctx.blocking, ctx.settings.agent));
}

// The one arm that hands its callee no console: what it has to say can reach the user only as the
// returned failure, through run_command_to_exit.
asio::awaitable<Outcome> finish_disconnects_arm(command::FinishDisconnects c, ArmContext ctx) {
    co_return done(co_await connect::run_finish_disconnects(c.after, std::move(ctx.root), ctx.blocking,
                                                            ctx.settings.agent, ctx.settings.finish_disconnects));
}

asio::awaitable<Outcome> register_arm(command::Register args, ArmContext ctx) {
    registration::FinishSettings settings{ctx.settings.agent, ctx.settings.deregister};
    co_return co_await run_register(std::move(args), std::move(ctx.root), ctx.console, std::move(settings));
}

// One arm per subcommand; every alternative has its own overload, so a new
// subcommand without an arm doesn't compile.
struct Dispatch {
    // The call operators are const and the arms take the context by value, so an arm works on its
    // own copy and may move from it without changing this one.
    ArmContext ctx;

    // Not a coroutine, as it contains no co_await or co_return: the throw happens inside
    // std::visit and not when the result is awaited. It exists because std::visit needs an
    // overload for every alternative.
    asio::awaitable<Outcome> operator()(command::Run) const {
        // Program start handles `run` before a runner exists.
        throw RunnerFault("internal error: entered unreachable code: handled in main");
    }
    asio::awaitable<Outcome> operator()(command::Setup c) const { return setup_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::Register c) const { return register_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::Status c) const { return status_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::Update c) const { return update_arm(c, ctx); }
    asio::awaitable<Outcome> operator()(command::Serve c) const { return serve_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::Models c) const { return models_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::Connect c) const { return connect_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::Disconnect c) const { return disconnect_arm(std::move(c), ctx); }
    asio::awaitable<Outcome> operator()(command::FinishDisconnects c) const {
        return finish_disconnects_arm(c, ctx);
    }
    asio::awaitable<Outcome> operator()(command::Service c) const { return service_arm(c, ctx); }
    asio::awaitable<Outcome> operator()(command::Reset c) const { return reset_arm(c, ctx); }
    asio::awaitable<Outcome> operator()(command::Uninstall c) const { return uninstall_arm(c, ctx); }
};

}  // namespace

// Adding 999 ms before the truncating cast rounds up: 4001 ms becomes 5000 and gives "5 s", while
// an exact 5000 ms becomes 5999 and also gives "5 s". From 120 s on, status::format_duration
// chooses the wording, so 119001 ms is already past the limit for plain seconds.
std::string wait_limit_text(std::chrono::milliseconds limit) {
    using namespace std::chrono;
    // Rounded up: the wait is over by then.
    const auto secs = static_cast<std::uint64_t>(duration_cast<seconds>(limit + milliseconds(999)).count());
    if (secs < 120) return std::to_string(secs) + " s";
    return status::format_duration(secs);
}

void tell_long_waits(RunnerSettings& settings, console::Console console) {
    // The callback keeps the address of the stream and not of the Console parameter, which is gone
    // when this function returns. The stream itself must outlive every call made with these
    // settings.
    if (!settings.agent.on_long_wait)
        settings.agent.on_long_wait = [err = &console.err](std::string_view what, std::chrono::milliseconds limit) {
            *err << "note: waiting for " << what << " (at most " << wait_limit_text(limit) << ")\n" << std::flush;
        };
    // The settings are copied for each agent call; the shared pointer makes all those copies see
    // the same flag, where a plain bool would be separate in each.
    if (!settings.agent.silent) settings.agent.silent = std::make_shared<std::atomic<bool>>(false);
}

std::string_view update_apply_text() {
    return "update apply triggered; the daemon restarts itself if one is available";
}

asio::awaitable<Outcome> run_command(std::filesystem::path root, CliCommand command, console::Console console,
                                     sc::runtime::BlockingPool& blocking, RunnerSettings settings) {
    // Has to come before the settings are moved into the context, or the arms would work with
    // settings that lack the callback and the flag.
    tell_long_waits(settings, console);
    const Dispatch dispatch{ArmContext{std::move(root), console, blocking, std::move(settings)}};
    // Moves the chosen alternative into the overload's by-value parameter. An asio awaitable
    // starts lazily, so the arm's body hasn't run yet at this point.
    auto arm = std::visit(dispatch, std::move(command));
    // Awaitables are move-only and can be awaited once, hence the std::move. `dispatch` stays in
    // this coroutine's frame until the arm has ended.
    co_return co_await std::move(arm);
}

asio::awaitable<int> run_command_to_exit(std::filesystem::path root, CliCommand command, console::Console console,
                                         sc::runtime::BlockingPool& blocking, RunnerSettings settings) {
    int code = 0;
    try {
        auto outcome =
            co_await run_command(std::move(root), std::move(command), console, blocking, std::move(settings));
        if (!outcome) {
            // Results already written to `out` are flushed before the error goes to `err`, so that
            // on a shared terminal they appear in the order they were produced. The two handlers
            // below do the same.
            console.out << std::flush;
            console.err << "error: " << outcome.error().to_string() << "\n";
            code = 1;
        } else if (*outcome == CommandEnd::UsageShown) {
            // Prints nothing, because whoever returned UsageShown has already written the usage
            // text.
            code = 2;
        }
    } catch (const RunnerFault& fault) {
        // This handler must stand before the one for std::exception, from which RunnerFault
        // derives. The fault's text already starts with "internal error: ", and the general
        // handler would put that prefix in front a second time.
        console.out << std::flush;
        console.err << fault.what() << "\n";
        code = console::kFaultExitCode;
    } catch (const std::exception& e) {
        console.out << std::flush;
        console.err << "internal error: " << e.what() << "\n";
        code = console::kFaultExitCode;
    }
    console.out << std::flush;
    console.err << std::flush;
    co_return code;
}

}  // namespace tarnwick::main
