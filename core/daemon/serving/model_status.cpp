/*
 * Sends the agent's online report and then one model-status record per pipeline, each send awaited
 * before the next record is built.
 */
#include "core/daemon/serving/model_status.hpp"

#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/api/status_cell.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

asio::awaitable<void> publish_online(transport::OptionalTransport transport, const state::DesiredState& desired,
                                     const ModelRuntime& runtime) {
    if (!transport) co_return;
    transport::AgentStatus online{"online", std::string(agent_version())};
    (void)co_await transport::publish_status(transport, std::move(online));
    for (const state::PipelineEntry& entry : desired.pipelines) {
        transport::ModelStatus record = model_status_record(desired, entry);
        std::string id = state::pipeline_id(entry.pipeline);
        // A pipeline without a load entry still goes out, carrying only what the desired state
        // gives. The lookup has to come before the id is moved into the publish call.
        if (const auto load = runtime.entries.find(id); load != runtime.entries.end())
            fill_model_runtime_status(load->second, record);
        (void)co_await transport::publish_model_status(transport, std::move(id), std::move(record));
    }
}

}  // namespace strell_core::daemon
