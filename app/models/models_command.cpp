/*
 * Carries out the `models` subcommands and the older `serve` as coroutines that print to the
 * console in their context and hand failures back as a result instead of printing them.
 * `run_models` turns the parsed child into an arm through `ModelsDispatch`. The arms for models on
 * the device read the agent's status, and those that change something settle the model first and
 * then send a request by its pipeline id. The catalogue and deploy arms go through a Control
 * client made from the stored session. The two waits poll agent snapshots and draw through
 * `WaitLines`; pointers to a model in a snapshot are good only for that look.
 */
#include "app/models/models_command.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <ostream>
#include <variant>

#include "app/models/catalogue.hpp"
#include "app/models/load_wait.hpp"
#include "app/models/lookup.hpp"
#include "app/models/wait_lines.hpp"
#include "app/status/wording.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/platform/app_identity.hpp"
#include "core/runtime/bounded.hpp"

namespace tarnwick::models {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace ipc = strell_core::daemon::ipc;
namespace calls = strell_core::daemon::agent_calls;
namespace child = models_child;
using Clock = std::chrono::steady_clock;
using Done = sc::Result<void>;

namespace {

// Wraps a message as a failed `Done`, so that an arm can `co_return` it directly.
Done fail(std::string text) { return sc::unexpected(sc::CoreError::other(std::move(text))); }

// The timer sits on the awaiting coroutine's own executor, so a wait between looks suspends the
// coroutine and doesn't block a thread.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The timer's error is caught here and dropped: a cancelled timer ends the pause early instead
    // of throwing out of the polling loop.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::string describe_now(const st::StatusSnapshot& snapshot, const st::ModelView& model) {
    return status::describe_model_state(snapshot, model, status::Now::current());
}

// The model's state as a wait shows it: the load's progress, when the state
// ends in it, stands first on a terminal rather than after the serving
// details.
WaitState wait_state_now(const st::StatusSnapshot& snapshot, const st::ModelView& model) {
    // One reading of the time serves every text below. With separate readings the load text could
    // differ from the end of `state`, and the comparison that shortens the headline would miss.
    const auto now = status::Now::current();
    const std::string subject = status::model_subject(model);
    const std::string state = status::model_state_text(snapshot, model, now);
    // Starts with the whole state as the headline and the load's percentage, if there is one; the
    // branches below replace one or the other.
    WaitState shown{subject + ": " + state, state, subject, status::load_percent(model, now)};
    if (model.progress) {
        // Progress on the model itself takes the place of the load percentage, and the headline
        // stays the whole state.
        shown.percent = model.progress->pct;
    } else if (auto load = status::describe_load_state(model, now); load && state.ends_with(", " + *load)) {
        // If the state were "serving, loading into memory, about 27%" and the load text "loading
        // into memory, about 27%", the headline becomes the load text alone, while `line` keeps
        // the full state for output that isn't redrawn.
        shown.headline = std::move(*load);
    }
    return shown;
}

// Gives the first match in snapshot order, or null. The pointer leads into `snapshot`, so it must
// not be used once that is moved from, reset or replaced.
const st::ModelView* model_with_file(const st::StatusSnapshot& snapshot, const std::string& file) {
    for (const auto& m : snapshot.models)
        if (m.model_name == file) return &m;
    return nullptr;
}

// Whether some model holding the file is installed: a file can sit under
// more than one pipeline, the first of which may still be downloading.
bool file_installed(const st::StatusSnapshot& snapshot, const std::string& file) {
    return std::any_of(snapshot.models.begin(), snapshot.models.end(),
                       [&](const st::ModelView& m) { return m.model_name == file && m.installed; });
}

// Wall-clock seconds since 1970, 0 before it: what the agent's state times
// are compared with.
double wall_secs_now() {
    const double secs = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs > 0 ? secs : 0;
}

// Cuts to whole seconds: 120'000 ms gives "120", and 1'500 ms gives "1".
std::string whole_secs_text(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ---- models, models list ----------------------------------------------------

asio::awaitable<Done> list_models(bool json, ModelsContext ctx) {
    auto snapshot = co_await agent_status_or_hint(ctx.agent);
    if (!snapshot) co_return sc::unexpected(std::move(snapshot.error()));
    std::ostream& out = ctx.console.out;
    if (json) {
        // Tested before the empty case, so that with `--json` an empty list is still written as
        // JSON and the hint for people never gets into it.
        out << sc::json::write_pretty(snapshot->models) << '\n';
    } else if (snapshot->models.empty()) {
        const std::string_view cmd = sc::platform::kCommandName;
        out << "No models on this device. See what Control offers with `" << cmd
            << " models available`, then add one with `" << cmd << " models deploy <model>`.\n";
    } else {
        for (const auto& m : snapshot->models) out << describe_now(*snapshot, m) << '\n';
    }
    co_return Done{};
}

// ---- models available ---------------------------------------------------------

// The offers this device can run, from the stored device's Control.
asio::awaitable<sc::Result<std::vector<AvailableModel>>> runnable_catalogue(
    const sc::control::SharedControlClient& client) {
    // Both `models available` and `models deploy` take their offers from here, so a deploy can
    // only choose among the models that the listing would show.
    auto offers = co_await sc::control::fetch_available_models(client);
    if (!offers) co_return sc::unexpected(std::move(offers.error()));
    co_return runnable_offers(std::move(*offers));
}

asio::awaitable<Done> list_available(bool json, ModelsContext ctx) {
    auto client = co_await control_client_from_session(ctx.root, ctx.blocking);
    if (!client) co_return sc::unexpected(std::move(client.error()));
    // The client is passed by reference into another coroutine; that holds because `client` stays
    // in this frame until the await is over.
    auto offers = co_await runnable_catalogue(*client);
    if (!offers) co_return sc::unexpected(std::move(offers.error()));
    // Without the agent nothing counts as on this device.
    std::vector<std::string> on_device;
    // A failed look is dropped here, not returned: the catalogue comes from Control and is still
    // worth printing when the agent doesn't answer.
    if (auto snapshot = co_await agent_status_or_hint(ctx.agent)) on_device = installed_model_names(snapshot->models);

    std::ostream& out = ctx.console.out;
    if (json) {
        out << sc::json::to_text(available_models_json(*offers, on_device), true) << '\n';
    } else if (offers->empty()) {
        out << "Control offers no models this device can run.\n";
    } else {
        // Measured over all the offers before the first is printed, as every line needs the same
        // width.
        const std::size_t width = name_column_width(*offers);
        for (const auto& o : *offers) out << offer_line(o, width, on_device);
    }
    co_return Done{};
}

// ---- models deploy ------------------------------------------------------------

// The first look that finds the deployed model on the device.
struct Arrived {
    // Handed on so that `follow_deploy` judges this very look first, without asking the agent
    // again.
    st::StatusSnapshot snapshot;
    // An earlier look found no such model.
    bool seen_absent = false;
};

// Looks until the model is on the device, at most the arrival limit. Prints
// nothing: the wait's note may be written meanwhile.
asio::awaitable<sc::Result<Arrived>> first_sight(AvailableModel offer, ModelsContext ctx) {
    // A steady clock, so that a change of the system time neither shortens nor stretches the
    // limit.
    const auto began = Clock::now();
    bool seen_absent = false;
    for (;;) {
        auto snapshot = co_await agent_status_or_hint(ctx.agent);
        // An agent that can't be asked ends the wait at once; only a missing model is looked for
        // again.
        if (!snapshot) co_return sc::unexpected(std::move(snapshot.error()));
        // The pointer serves only as a yes or no here, since the snapshot it leads into is moved
        // away in the same statement.
        if (model_with_file(*snapshot, offer.filename_on_server)) co_return Arrived{std::move(*snapshot), seen_absent};
        seen_absent = true;
        // Checked after the look, so there is at least one look, and a model found by a late one
        // still counts. With the defaults, looks come about 2 s apart and the first to miss after
        // more than 120 s gives the error.
        if (Clock::now() - began > ctx.waits.deploy_arrival_limit)
            co_return sc::unexpected(sc::CoreError::other(
                "the deploy hasn't reached this device after " + whole_secs_text(ctx.waits.deploy_arrival_limit) +
                " s; it may still arrive (check `" + console::program_invocation("models") + "`)"));
        co_await pause_for(ctx.waits.deploy_poll);
    }
}

// Follows the model from its first appearance on the device until it is
// installed; only its arrival has a time limit, and the wait for it is said
// once it lasts.
asio::awaitable<Done> follow_deploy(AvailableModel offer, ModelsContext ctx) {
    // A copy, so that only the arrival's looks lose their notice; `ctx` keeps it for the arrival
    // as a whole and for the later looks.
    ModelsContext looks = ctx;
    // Its looks at the agent are the arrival's wait, said as one.
    looks.agent.on_long_wait = nullptr;
    // Nothing runs yet: an asio awaitable starts when it is awaited, which happens under
    // `noting_long_wait`. `offer` is copied in because it is still needed below.
    auto arriving = first_sight(offer, std::move(looks));
    std::string what = offer.display_name + " to reach this device";
    auto arrived =
        co_await calls::noting_long_wait(ctx.agent, std::move(what), ctx.waits.deploy_arrival_limit, std::move(arriving));
    if (!arrived) co_return sc::unexpected(std::move(arrived.error()));
    // Remembers that a download was under way, so that a later look without progress can be told
    // from one that hasn't started yet.
    bool seen_in_progress = false;
    // Once a look found no such model, a download error it shows later is
    // this deploy's, even one whose download began and failed between two
    // looks.
    const bool seen_absent = arrived->seen_absent;
    std::optional<st::StatusSnapshot> snapshot = std::move(arrived->snapshot);
    // Made only after the arrival, so no line is being redrawn while the long-wait note may be
    // written. Its destructor ends a line drawn in place on every way out, before the caller gets
    // the error.
    WaitLines lines(ctx.console);
    // The first pass uses the snapshot of the arrival; the reset after each pass makes the next
    // one ask the agent afresh.
    for (;; snapshot.reset()) {
        if (!snapshot) {
            auto looked = co_await agent_status_or_hint(ctx.agent);
            if (!looked) co_return sc::unexpected(std::move(looked.error()));
            snapshot = std::move(*looked);
        }
        const st::ModelView* found = model_with_file(*snapshot, offer.filename_on_server);
        // Gone from the device after it came: nothing more to follow.
        if (!found)
            co_return fail("the download of " + offer.filename_on_server + " stopped before it finished; see `" +
                           console::program_invocation("status") + "` for the error");
        // A copy, so that the name can be filled in without touching the snapshot.
        st::ModelView model = *found;
        // Where the agent has no display name yet, Control's is used, and the lines call the model
        // what the deploy message called it.
        if (!model.display_name) model.display_name = offer.display_name;
        // Both are needed: a model marked installed that still shows progress is followed until
        // the progress is gone.
        if (!model.progress && model.installed) {
            lines.last(describe_now(*snapshot, model));
            co_return Done{};
        }
        // If look 1 finds no model and look 2 finds one with a download error, the deploy has
        // failed although no progress was ever seen. If the model was already there at look 1, the
        // error may be left from an earlier download, so it doesn't count by itself.
        const bool ended_unseen = seen_absent && model.download_error && !model.installed;
        // A set `retry_at` keeps the wait going: progress at one look, then none but a retry time
        // at the next, is still pending. Only when a later look shows neither is the download
        // taken as stopped.
        if ((seen_in_progress || ended_unseen) && !model.progress && !model.retry_at)
            co_return fail("the download of " + offer.filename_on_server + " stopped before it finished; see `" +
                           console::program_invocation("status") + "` for the error");
        if (model.progress) seen_in_progress = true;
        lines.show(wait_state_now(*snapshot, model));
        co_await pause_for(ctx.waits.deploy_poll);
    }
}

asio::awaitable<Done> deploy(child::Deploy c, ModelsContext ctx) {
    auto client = co_await control_client_from_session(ctx.root, ctx.blocking);
    if (!client) co_return sc::unexpected(std::move(client.error()));
    auto offers = co_await runnable_catalogue(*client);
    if (!offers) co_return sc::unexpected(std::move(offers.error()));
    // Gives a position in `offers`, not an offer; on failure the error is worded for Control's
    // list and points to `models available`.
    auto chosen = resolve_offer(*offers, c.model);
    if (!chosen) co_return sc::unexpected(model_match_error(chosen.error(), "Control offers", "models available"));
    AvailableModel offer = (*offers)[*chosen];

    // Control is asked by model id, while the device is searched by file name, so both fields of
    // the offer matter to a deploy.
    auto requested = co_await sc::control::request_deploy(*client, offer.model_id);
    if (!requested) co_return sc::unexpected(std::move(requested.error()));
    std::ostream& out = ctx.console.out;
    // Control's word is checked against the agent, as the two can disagree. If the device does
    // have the file installed, that is success even with `--wait`, since no download will follow.
    if (requested->status == sc::control::kAlreadyInstalled) {
        auto snapshot = co_await agent_status_or_hint(ctx.agent);
        if (!snapshot) co_return sc::unexpected(std::move(snapshot.error()));
        if (file_installed(*snapshot, offer.filename_on_server)) {
            out << offer.display_name << " is already on this device.\n";
            co_return Done{};
        }
        co_return fail("Control lists " + offer.display_name +
                       " as on this device already, so it sent no deploy; remove it from this device in Control, "
                       "then deploy it again");
    }
    out << "Asked Control to deploy " << offer.display_name << " (" << status::format_size(offer.size_bytes)
        << ").\n";
    // Without `--wait`, success means only that Control took the request, not that anything has
    // reached the device.
    if (!c.wait) {
        out << "Follow it with `" << sc::platform::kCommandName << " models`.\n";
        co_return Done{};
    }
    co_return co_await follow_deploy(std::move(offer), std::move(ctx));
}

// ---- serving, removal, settings ---------------------------------------------

// The agent's status and the device model the argument names.
struct Named {
    st::StatusSnapshot snapshot;
    // Held by value, so it stays good whatever becomes of the snapshot.
    st::ModelView model;
};

// Takes `ctx` by reference, unlike the arms, so it must be awaited while the caller's context is
// alive, as the callers here do at once.
asio::awaitable<sc::Result<Named>> name_device_model(std::string argument, const ModelsContext& ctx) {
    auto snapshot = co_await agent_status_or_hint(ctx.agent);
    if (!snapshot) co_return sc::unexpected(std::move(snapshot.error()));
    auto found = co_await find_device_model(ctx.root, snapshot->models, std::move(argument), ctx.blocking);
    if (!found) co_return sc::unexpected(std::move(found.error()));
    co_return Named{std::move(*snapshot), std::move(*found)};
}

Done answered_ok(const sc::Result<ipc::Reply>& answered, const std::string& text, const ModelsContext& ctx) {
    return calls::expect_ok_reply(answered, text, ctx.console.out);
}

// Polls the model from the Ok of SetServing until it answers, asking for the
// load once the engine would otherwise wait for a first request.
asio::awaitable<Done> wait_for_load(std::string pipeline_id, std::uint64_t timeout_secs, ModelsContext ctx) {
    // Counted from here, after the agent's Ok, so the time spent finding the model and asking to
    // serve it isn't taken from the limit.
    const auto began = Clock::now();
    // Lives across the looks, so that each verdict can take account of a load already asked for.
    LoadWait wait;
    WaitLines lines(ctx.console);
    for (;;) {
        auto snapshot = co_await agent_status_or_hint(ctx.agent);
        if (!snapshot) co_return sc::unexpected(std::move(snapshot.error()));
        // Searched anew at each look, by pipeline id, since the pointer goes with this pass's
        // snapshot.
        const st::ModelView* model = nullptr;
        for (const auto& m : snapshot->models)
            if (m.pipeline_id == pipeline_id) model = &m;
        if (!model) co_return fail("the model is no longer on this device");
        const std::string name = status::shown_model_name(*model);

        const LoadVerdict verdict = load_wait_verdict(*model, wait);
        if (std::holds_alternative<load_verdict::Loaded>(verdict)) {
            // Ends a line drawn in place first, so that the message below starts on its own line.
            // On a pipe there is nothing to end.
            lines.finish();
            ctx.console.out << name << " is loaded and answering.\n";
            co_return Done{};
        }
        if (const auto* failed = std::get_if<load_verdict::Failed>(&verdict))
            co_return fail(name + " failed to load: " + failed->reason);
        if (std::holds_alternative<load_verdict::NeedsLoad>(verdict)) {
            ipc::Request load = ipc::request::LoadModel{pipeline_id};
            auto answered = co_await calls::ask_agent(std::move(load), ctx.agent);
            // An agent that refuses the load, or can't be asked, ends the wait with that error
            // rather than leaving it to run into the limit.
            if (auto asked = calls::ok_reply(answered); !asked) co_return asked;
            wait.requested_at = wall_secs_now();
        }
        // While the agent doesn't yet report the model as serving, no state line is shown, but the
        // time still counts.
        if (model->serving) lines.show(wait_state_now(*snapshot, *model));
        // Checked after the verdict, so a limit of 0 still gets one look, and a model found loaded
        // late still succeeds. Fractions count: with a limit of 600, a look at 600.2 s that finds
        // it not loaded is the last.
        const double waited = std::chrono::duration<double>(Clock::now() - began).count();
        if (waited > static_cast<double>(timeout_secs))
            co_return fail(name + " didn't load within " + std::to_string(timeout_secs) + " s; see `" +
                           console::program_invocation("status") + "`");
        co_await pause_for(ctx.waits.load_poll);
    }
}

// `models serve`, `models stop` and the older `serve`; a wait only with a
// limit in seconds.
asio::awaitable<Done> serve_or_stop(std::string argument, bool serve, std::optional<std::uint64_t> wait,
                                    ModelsContext ctx) {
    auto named = co_await name_device_model(std::move(argument), ctx);
    if (!named) co_return sc::unexpected(std::move(named.error()));
    const std::string name = status::shown_model_name(named->model);
    // Having settings is what marks a language model here. Tested before the request is sent, so a
    // wait that makes no sense leaves the model's serving as it was.
    if (wait && !named->model.settings)
        co_return fail(name + " isn't a language model, so there's no load to wait for; serve it without --wait");
    ipc::Request request = ipc::request::SetServing{named->model.pipeline_id, serve};
    auto answered = co_await calls::ask_agent(std::move(request), ctx.agent);
    auto ok = answered_ok(answered, (serve ? "Serving " : "Stopped serving ") + name + ".", ctx);
    // A refusal comes back as it is, and without a limit the agent's Ok is the end of it; `models
    // stop` always takes this way out.
    if (!ok || !wait) co_return ok;
    co_return co_await wait_for_load(named->model.pipeline_id, *wait, std::move(ctx));
}

asio::awaitable<Done> remove(child::Remove c, ModelsContext ctx) {
    auto named = co_await name_device_model(std::move(c.model), ctx);
    if (!named) co_return sc::unexpected(std::move(named.error()));
    const std::string name = status::shown_model_name(named->model);
    // The request carries the id found above, not what the user typed, so the agent doesn't have
    // to match the name again.
    ipc::Request request = ipc::request::RemoveModel{named->model.pipeline_id};
    // The agent answers once the model's engine has let go of it, which can
    // take most of a minute.
    std::string what = "the agent to remove " + name + "; it waits for the model's engine to let go of it first";
    auto answered = co_await calls::ask_agent(std::move(request), ctx.agent, std::move(what));
    co_return answered_ok(answered, "Removed " + name + " from this device.", ctx);
}

asio::awaitable<Done> change_settings(child::Set c, ModelsContext ctx) {
    auto named = co_await name_device_model(std::move(c.model), ctx);
    if (!named) co_return sc::unexpected(std::move(named.error()));
    // A reference into `named`, which stays in this coroutine's frame across the call to the
    // agent.
    const st::ModelView& model = named->model;
    const std::string name = status::shown_model_name(model);
    if (!model.settings) co_return fail(name + " isn't a language model, so it has no settings");
    if (!c.context && !c.fit_more_context && !c.keep_loaded)
        co_return fail("nothing to change: give --context, --fit-more-context or --keep-loaded");
    // The request carries a full set of settings, so it starts from the current ones. With only
    // `--keep-loaded on`, `context` and `fit_more_context` go back just as the snapshot had them.
    sc::state::ModelSettings settings = *model.settings;
    // Two layers of optional: an empty `c.context` means the option wasn't given and changes
    // nothing, while `auto` is a given option without tokens and clears the stored size. A size of
    // 8192 tokens is stored as 8192.
    if (c.context) settings.context = c.context->tokens;
    if (c.fit_more_context) settings.fit_more_context = *c.fit_more_context == OnOff::On;
    if (c.keep_loaded) settings.keep_loaded = *c.keep_loaded == OnOff::On;
    std::string text = "Changed " + name + "'s settings.";
    if (model.serving) text += " It loads with them on its next request.";
    ipc::Request request = ipc::request::SetModelSettings{model.pipeline_id, settings};
    auto answered = co_await calls::ask_agent(std::move(request), ctx.agent);
    co_return answered_ok(answered, text, ctx);
}

// One overload per child of `models`, so a new child without an arm doesn't
// compile.
struct ModelsDispatch {
    bool json;
    // Each arm gets its own copy as a by-value parameter, so a suspended arm never depends on this
    // object.
    ModelsContext ctx;

    asio::awaitable<Done> operator()(child::List) const { return list_models(json, ctx); }
    asio::awaitable<Done> operator()(child::Available) const { return list_available(json, ctx); }
    asio::awaitable<Done> operator()(child::Deploy c) const { return deploy(std::move(c), ctx); }
    asio::awaitable<Done> operator()(child::Serve c) const {
        std::optional<std::uint64_t> wait;
        // The timeout has a default of 600 even when no wait was asked for, so it is passed on
        // only with `wait`; an empty value means don't wait.
        if (c.wait) wait = c.timeout;
        return serve_or_stop(std::move(c.model), true, wait, ctx);
    }
    asio::awaitable<Done> operator()(child::Stop c) const {
        return serve_or_stop(std::move(c.model), false, std::nullopt, ctx);
    }
    asio::awaitable<Done> operator()(child::Remove c) const { return remove(std::move(c), ctx); }
    asio::awaitable<Done> operator()(child::Set c) const { return change_settings(std::move(c), ctx); }
};

}  // namespace

asio::awaitable<Done> run_models(bool json, std::optional<ModelsSubcommand> given, ModelsContext context) {
    const ModelsDispatch dispatch{json, std::move(context)};
    ModelsSubcommand chosen = given ? std::move(*given) : child::List{};
    // Only makes the arm's awaitable; its work starts at the await below. The arms take the child
    // by value, so `chosen` may be moved from here.
    auto arm = std::visit(dispatch, std::move(chosen));
    co_return co_await std::move(arm);
}

asio::awaitable<Done> run_serve(std::string model, bool stop, ModelsContext context) {
    co_return co_await serve_or_stop(std::move(model), !stop, std::nullopt, std::move(context));
}

}  // namespace tarnwick::models
