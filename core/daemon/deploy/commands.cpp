/*
 * Turns one command into a saved change of the desired state and then into the follow-up the fold
 * asked for. handle_command answers a command at once when the fold names no effect; a download or
 * an engine change takes the command id with it, and the answer comes when that work ends. The
 * references in CommandState point at the main loop's own objects, so these coroutines must end
 * before those objects do. The first byte of an id decides where its answer goes, to a slot in the
 * waiters map or to the publishers.
 */
#include "core/daemon/deploy/commands.hpp"

#include "core/daemon/deploy/agent_config.hpp"
#include "core/daemon/deploy/fold.hpp"
#include "core/log/log.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;
using state::CommandType;

namespace {

constexpr std::string_view kCommandsTarget = "strell_core::daemon";
// Never part of UTF-8 text.
constexpr char kLocalIdMark = '\xff';

// The pipeline a command names; none for the commands that name none.
std::optional<std::string> named_pipeline(const state::CommandPayload& payload) {
    // The lambda is compiled once for each record type, so the choice has to be `if constexpr`:
    // with a plain `if`, r.pipeline_id wouldn't compile for the two records that lack it. A new
    // record type without that member has to be added to the condition.
    return std::visit(
        [](const auto& r) -> std::optional<std::string> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, state::AgentConfigOnly> || std::is_same_v<R, state::Empty>)
                return std::nullopt;
            else
                return r.pipeline_id;
        },
        payload.record);
}

// The kind of the pipeline the command names, as it stood before the fold.
std::optional<std::string> kind_before(const state::DesiredState& desired, const state::CommandPayload& payload) {
    // Decided by the command's type before the record is looked at, so these two give no kind
    // whatever their record holds.
    if (payload.type == CommandType::Status || payload.type == CommandType::UpdateAgentConfig) return std::nullopt;
    const std::optional<std::string> id = named_pipeline(payload);
    if (!id) return std::nullopt;
    const state::PipelineEntry* entry = state::find_pipeline(desired, *id);
    if (!entry) return std::nullopt;
    // A string of its own, because handle_command replaces the desired state, and with it the
    // entry, before the kind is used.
    return std::string(state::pipeline_kind(entry->pipeline));
}

// Takes the pipeline's running download out, cancels it and answers every
// command that joined it; the one that started it is answered by the
// download's own end.
asio::awaitable<void> stop_download(CommandState& st, const CommandContext& ctx, const std::string& pipeline_id) {
    auto it = st.downloads.downloads.find(pipeline_id);
    if (it == st.downloads.downloads.end()) co_return;
    // The entry leaves the registry before the cancel and before the first suspension. No iterator
    // into the map is then held across a co_await, and code that runs meanwhile no longer finds
    // this download.
    model_downloads::DownloadEntry entry = std::move(it->second);
    st.downloads.downloads.erase(it);
    entry.cancel.cancel();
    for (std::string& waiter : entry.waiters) {
        auto reporting = report_command_result(st.waiters, ctx.publishers, std::move(waiter),
                                               command_failed(std::string(transport::kDeployCancelled)));
        co_await std::move(reporting);
    }
}

}  // namespace

// The running downloads are moved out first, so the loop, which suspends at each answer, walks a
// map nobody else can reach. The context is taken by value and lives in the coroutine's frame,
// while `st` still refers to the caller's objects.
asio::awaitable<void> abandon_downloads(CommandState st, CommandContext ctx) {
    model_downloads::DownloadRegistry& reg = st.downloads;
    std::map<std::string, model_downloads::DownloadEntry> running = std::move(reg.downloads);
    // A moved-from map is valid but its contents are unspecified; clear() makes sure it is empty.
    reg.downloads.clear();
    reg.download_generations.clear();
    reg.download_progress.clear();
    reg.download_errors.clear();
    for (auto& [pipeline_id, entry] : running) {
        entry.cancel.cancel();
        // The recorded generations are gone by now, and deploy_superseded takes a pipeline without
        // one as current. This set is what marks the late reports of these downloads as stale.
        reg.abandoned.insert(entry.generation);
        std::vector<std::string> waiting = std::move(entry.waiters);
        // Put in front, so that starter "a" with waiters "b" and "c" is answered in the order a,
        // b, c.
        if (entry.starter) waiting.insert(waiting.begin(), std::move(*entry.starter));
        for (std::string& id : waiting) {
            auto reporting = report_command_result(st.waiters, ctx.publishers, std::move(id),
                                                   command_failed(std::string(transport::kDeployCancelled)));
            co_await std::move(reporting);
        }
    }
}

// Kind "deploy" with n = 7 gives the mark followed by "local-deploy-7", 15 bytes in all. The
// parentheses in id(1, kLocalIdMark) matter: braces would make a string of two characters.
std::string local_command_id(std::string_view kind, std::uint64_t n) {
    std::string id(1, kLocalIdMark);
    id.append("local-").append(kind).append("-").append(std::to_string(n));
    return id;
}

// An empty id counts as not local. The empty test has to come first, as front() of an empty view
// is undefined.
bool is_local_command_id(std::string_view id) { return !id.empty() && id.front() == kLocalIdMark; }

// The result is a view into the caller's id and lives no longer than it does; handle_command
// copies it for the log.
std::string_view shown_command_id(std::string_view id) {
    if (is_local_command_id(id)) id.remove_prefix(1);
    return id;
}

transport::CommandResult command_completed(std::string output) {
    return {std::string(transport::kCommandCompleted), std::move(output)};
}

transport::CommandResult command_failed(std::string output) {
    return {std::string(transport::kCommandFailed), std::move(output)};
}

asio::awaitable<void> report_command_result(LocalWaiters& waiters, transport::OptionalTransport publishers,
                                            std::string command_id, transport::CommandResult result) {
    if (is_local_command_id(command_id)) {
        auto it = waiters.find(command_id);
        // Nobody is registered under the id, or it was answered before: the result is dropped and
        // doesn't go to the publishers instead.
        if (it == waiters.end()) co_return;
        // The slot is taken out of the map before the send, so the first result for an id wins and
        // a second one ends at the lookup above.
        LocalWaiter waiter = std::move(it->second);
        waiters.erase(it);
        std::optional<std::string> answer;
        // Only a failure's text travels on; the output of a completed command is dropped here.
        if (result.status == transport::kCommandFailed) answer = std::move(result.output);
        (void)waiter.send(std::move(answer));
        co_return;
    }
    auto publishing = transport::publish_command_result(std::move(publishers), std::move(command_id), std::move(result));
    (void)co_await std::move(publishing);
}

asio::awaitable<void> run_background_job(LocalWaiters& waiters, transport::OptionalTransport publishers,
                                         std::string output, std::optional<std::string> command_id,
                                         std::optional<std::string> error) {
    if (!command_id) {
        if (error) LOG_WARN(kCommandsTarget, "background job failed", {"error", *error});
        co_return;
    }
    // An error outranks the output: when both are given, only the error's text is reported.
    transport::CommandResult result = error ? command_failed(std::move(*error)) : command_completed(std::move(output));
    auto reporting = report_command_result(waiters, std::move(publishers), std::move(*command_id), std::move(result));
    co_await std::move(reporting);
}

asio::awaitable<void> queue_engine_change(EngineChangeKind change, LocalWaiters& waiters, const CommandContext& ctx,
                                          std::optional<runtime::Semaphore::Permit> permit,
                                          std::optional<std::string> command_id) {
    // Starting from `closed` gives a missing worker the same refusal text as one whose queue has
    // closed.
    EngineSend sent = EngineSend::closed;
    if (ctx.engine_worker) {
        if (permit)
            sent = send_to_engine_worker_with_permit(*ctx.engine_worker, std::move(change), std::move(*permit));
        else
            sent = send_to_engine_worker(*ctx.engine_worker, std::move(change));
    }
    // A change that was sent holds the command id itself and is answered when its work ends.
    // Without an id a refusal goes unreported.
    if (sent == EngineSend::sent || !command_id) co_return;
    std::string why(engine_change_refusal(sent == EngineSend::closed));
    auto reporting = report_command_result(waiters, ctx.publishers, std::move(*command_id), command_failed(std::move(why)));
    co_await std::move(reporting);
}

// `ctx` is a reference used after suspensions, so the caller must keep the context alive until
// this coroutine has finished. The id and the payload are held by value. False is also returned
// when the command was refused or couldn't be saved.
asio::awaitable<bool> handle_command(std::optional<std::string> command_id, state::CommandPayload payload,
                                     CommandState st, const CommandContext& ctx) {
    const std::string description = describe_command(payload);
    LOG_DEBUG(kCommandsTarget, "command", {"cid", command_id ? std::string(shown_command_id(*command_id)) : std::string("-")},
              {"cmd", description});
    LOG_INFO(kCommandsTarget, "command: " + description);

    // A place in the worker's queue is reserved before the state changes, so
    // that a saved change can't then find the queue full.
    std::optional<runtime::Semaphore::Permit> permit;
    // Every command with an id needs the place, even one that turns out to change no engine, since
    // the effect is known only after the fold. With a full queue a status request is therefore
    // refused too. try_acquire doesn't wait.
    if (command_id) {
        const bool closed = !ctx.engine_worker || ctx.engine_worker->changes.is_closed();
        if (!closed) permit = ctx.engine_worker->permits.try_acquire();
        if (!permit) {
            std::string why(engine_change_refusal(closed));
            auto reporting = report_command_result(st.waiters, ctx.publishers, *command_id, command_failed(std::move(why)));
            co_await std::move(reporting);
            co_return false;
        }
    }

    // An update doesn't go through the fold: nothing is saved and routing isn't touched. The id is
    // passed twice, inside the change for its final answer and beside it for a refusal by the
    // queue.
    if (payload.type == CommandType::UpdateAgent) {
        engine_change::AgentUpdate update{command_id, ctx.control, ctx.headless};
        auto queueing = queue_engine_change(EngineChangeKind(std::move(update)), st.waiters, ctx, std::move(permit),
                                            command_id);
        co_await std::move(queueing);
        co_return false;
    }

    const std::optional<std::string> kind = kind_before(st.desired, payload);
    // A deploy's Control command is kept with the state, so that its download
    // answers it even after a restart; a local requester doesn't outlive this
    // run, and neither does its id.
    std::optional<std::string> waiter;
    if (payload.type == CommandType::DeployModel && command_id && !is_local_command_id(*command_id)) waiter = command_id;
    auto persisted = apply_command_and_persist(st.desired, payload, ctx.root, std::move(waiter));
    // The live state is replaced only further down, after a successful save. On failure the
    // command gets the error's text, no later step runs, and the reserved place is released with
    // `permit`.
    if (!persisted) {
        if (command_id) {
            auto reporting = report_command_result(st.waiters, ctx.publishers, *command_id,
                                                   command_failed(persisted.error().text));
            co_await std::move(reporting);
        }
        co_return false;
    }
    st.desired = std::move(persisted->desired);
    FoldResult result = std::move(persisted->result);

    // Has to follow the assignment above, as routing is matched to the live state. Only
    // UPDATE_AGENT_CONFIG asks for the policy to be applied as well.
    if (ctx.apply_routing) {
        auto applying = ctx.apply_routing(payload.type == CommandType::UpdateAgentConfig);
        co_await std::move(applying);
    }
    for (StatusUpdate& update : result.status_updates) {
        auto publishing = transport::publish_model_status(ctx.publishers, update.first, std::move(update.second));
        (void)co_await std::move(publishing);
    }
    bool reconnect = false;
    // Depends on agent_config alone and not on result.refusal, so a command can be answered as
    // failed and still ask for a reconnect.
    if (result.agent_config) reconnect = on_agent_config_update(ctx.root, *result.agent_config, st.session);

    // What the command is answered with now; none when a later step answers it.
    std::optional<transport::CommandResult> answer;
    if (!result.effect) {
        answer = result.refusal ? command_failed(*result.refusal) : command_completed(result.text);
    } else if (const auto* deploy = std::get_if<fold_effect::Deploy>(&*result.effect)) {
        // The model's name comes from the state just saved. `answer` stays empty, as the id goes
        // to the download.
        if (const state::PipelineEntry* entry = state::find_pipeline(st.desired, deploy->pipeline_id))
            model_downloads::start_or_join_download(st.downloads, ctx.launch, deploy->pipeline_id,
                                                    state::model_name(entry->pipeline), command_id);
    } else if (std::holds_alternative<fold_effect::ApplyEngines>(*result.effect)) {
        std::optional<std::string> inference;
        if (payload.type == CommandType::StartModelInference) inference = named_pipeline(payload);
        engine_change::Apply apply{share_desired(st.desired), result.text, command_id, inference, kind};
        auto queueing = queue_engine_change(EngineChangeKind(std::move(apply)), st.waiters, ctx, std::move(permit),
                                            command_id);
        co_await std::move(queueing);
    } else if (const auto* cancel = std::get_if<fold_effect::CancelDeploy>(&*result.effect)) {
        // The commands that joined the download hear of the cancellation first, and only then is
        // this command answered as completed.
        auto stopping = stop_download(st, ctx, cancel->pipeline_id);
        co_await std::move(stopping);
        answer = command_completed(result.text);
    } else if (const auto* uninstall = std::get_if<fold_effect::Uninstall>(&*result.effect)) {
        const std::string pipeline_id = uninstall->pipeline_id;
        const std::string model_file = uninstall->model_file;
        // The download is stopped before the unload is queued; the command itself is answered
        // after the unload, not here.
        auto stopping = stop_download(st, ctx, pipeline_id);
        co_await std::move(stopping);
        engine_change::Unload unload{share_desired(st.desired), pipeline_id, model_file, result.text, command_id, kind};
        auto queueing = queue_engine_change(EngineChangeKind(std::move(unload)), st.waiters, ctx, std::move(permit),
                                            command_id);
        co_await std::move(queueing);
    }
    if (answer && command_id) {
        auto reporting = report_command_result(st.waiters, ctx.publishers, *command_id, std::move(*answer));
        co_await std::move(reporting);
    }
    // A permit no change took goes back here, with `permit`.
    co_return reconnect;
}

}  // namespace strell_core::daemon
