/*
 * Turns the agent's records into publications on its device channel. A publisher first derives the
 * key from the transport's device id and routes, then passes transport, key and record to the JSON
 * step, which ends in the single put on the shared session. Failures come back as results, except
 * in the two best-effort reports, offline and cancelled deployments, which discard them. Records
 * are serialised when the publisher is called, before the returned awaitable runs.
 */
#include "core/transport/publish.hpp"

#include "core/runtime/bounded.hpp"
#include "core/transport/keys.hpp"

namespace strell_core::transport {

namespace asio = boost::asio;

asio::awaitable<Result<void>> put_text(OptionalTransport transport, std::string key, std::string payload) {
    // Covers both a missing transport and one whose session pointer is null; either counts as
    // success.
    if (!transport || !transport->session) co_return Result<void>{};
    // This coroutine's own reference keeps the link alive while the put is suspended, even if the
    // session is replaced elsewhere meanwhile.
    std::shared_ptr<ControlLink> session = transport->session;
    Expected<void, std::string> put = co_await session->put(std::move(key), std::move(payload));
    if (!put) co_return unexpected(CoreError::zenoh(put.error()));
    co_return Result<void>{};
}

// Each publisher derives its key from the transport it was given (none:
// nothing is sent, so no key is needed) and hands over the record's text.
asio::awaitable<Result<void>> publish_status(OptionalTransport transport, AgentStatus record) {
    // The key is computed in its own statement because the next one moves the transport away, and
    // the evaluation order of arguments is unspecified.
    std::string key = transport ? status_key(transport->device_id, transport->routes.lifecycle) : std::string();
    return put_json(std::move(transport), std::move(key), record);
}

namespace {

// Gives the time-limited wait an awaitable without a result; transport and record live in this
// coroutine's frame until the put ends.
asio::awaitable<void> publish_status_dropping(OptionalTransport transport, AgentStatus record) {
    (void)co_await publish_status(std::move(transport), std::move(record));
}

}  // namespace

asio::awaitable<void> publish_offline(OptionalTransport transport, std::string agent_version,
                                      std::chrono::milliseconds limit) {
    if (!transport) co_return;
    // A router that takes the put but never lets it go must not hold a
    // reconnection or the shutdown: the wait is cut off at the limit.
    AgentStatus offline{"offline", std::move(agent_version)};
    // Only creates the coroutine; it starts when it is awaited through the limit below.
    auto put = publish_status_dropping(std::move(transport), std::move(offline));
    (void)co_await runtime::finish_within("offline report", std::move(put), limit);
}

asio::awaitable<Result<void>> publish_command_result(OptionalTransport transport, std::string command_id,
                                                     CommandResult result) {
    std::string key =
        transport ? command_result_key_for(transport->device_id, transport->routes.command_result, command_id)
                  : std::string();
    return put_json(std::move(transport), std::move(key), result);
}

asio::awaitable<Result<void>> publish_model_status(OptionalTransport transport, std::string pipeline_id,
                                                   ModelStatus record) {
    std::string key =
        transport ? model_status_key_for(transport->device_id, transport->routes.model_status, pipeline_id)
                  : std::string();
    return put_json(std::move(transport), std::move(key), record);
}

asio::awaitable<Result<void>> publish_deploy_progress(OptionalTransport transport, std::string pipeline_id,
                                                      DeployProgress record) {
    std::string key =
        transport ? deploy_progress_key_for(transport->device_id, transport->routes.deploy_progress, pipeline_id)
                  : std::string();
    return put_json(std::move(transport), std::move(key), record);
}

asio::awaitable<Result<void>> publish_model_results(OptionalTransport transport, std::string results_key,
                                                    ModelResults record) {
    // `results_key` already reflects any route, so only the time level is added here; results
    // published at different nanoseconds get different keys.
    std::string key = transport ? results_key + "/" + time_suffix_now() : std::string();
    return put_json(std::move(transport), std::move(key), record);
}

asio::awaitable<void> publish_deploy_outcome(OptionalTransport transport, std::vector<std::string> command_ids) {
    // The reports go out one after another, each awaited before the next, and a failed one does
    // not stop the rest. The transport is copied for each call because the publisher consumes its
    // argument.
    for (std::string& id : command_ids) {
        CommandResult cancelled{std::string(kCommandFailed), std::string(kDeployCancelled)};
        (void)co_await publish_command_result(transport, std::move(id), std::move(cancelled));
    }
}

}  // namespace strell_core::transport
