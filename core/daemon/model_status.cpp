/*
 * Builds the status record a pipeline is reported with and sends the device's opening report over
 * the transport. publish_online sends the agent's own status first, then walks the desired state
 * and hands each entry to model_status_record, awaiting one publish before it starts the next. The
 * record joins what the entry says of itself with what routing makes of it, so a model without
 * serving settings can still carry an alias.
 */
#include "core/daemon/model_status.hpp"

#include <type_traits>

#include "core/daemon/local_serving.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/facts.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

// A transcriber's own port wins over the environment and the default; a language model's port
// comes from those two alone. Classifiers get no port, even while they serve.
std::optional<std::uint16_t> serving_port(const state::PipelineEntry& entry) {
    if (const auto* lm = std::get_if<state::LanguageModel>(&entry.pipeline); lm && lm->serving)
        return facts::port_from_env(facts::kServePortVar, facts::kDefaultServePort);
    if (const auto* at = std::get_if<state::AudioTranscriber>(&entry.pipeline); at && at->serving)
        return at->serving->port ? *at->serving->port
                                 : facts::port_from_env(facts::kSttBackendPortVar, facts::kDefaultSttBackendPort);
    return std::nullopt;
}

}  // namespace

transport::ModelStatus model_status_record(const state::DesiredState& desired, const state::PipelineEntry& entry) {
    transport::ModelStatus record;
    const bool serving = pipeline_serves_model(desired, entry);
    record.installed = entry.installed;
    record.running = entry.running;
    record.serving = serving;

    const std::string& id = state::pipeline_id(entry.pipeline);
    std::optional<std::string> routed_alias;
    for (const RoutedPipeline& routed : routed_local_pipelines(desired)) {
        // routed_local_pipelines pairs a pipeline at most once, so the search can stop at the
        // first match.
        if (state::pipeline_id(routed.pipeline->pipeline) != id) continue;
        record.backup = true;
        routed_alias = routed.alias;
        break;
    }
    if (serving) record.serving_port = serving_port(entry);
    // A classifier serves without settings, so serving alone isn't reason enough to ask for a
    // serving alias.
    if (serving && state::has_serving_settings(entry.pipeline)) record.serving_alias = state::serving_alias(entry.pipeline);
    else if (routed_alias) record.serving_alias = std::move(routed_alias);
    if (entry.running) record.pid = 1;
    if (serving) record.serving_pid = 1;
    return record;
}

asio::awaitable<void> publish_online(transport::OptionalTransport transport, const state::DesiredState& desired) {
    if (!transport) co_return;
    transport::AgentStatus online{"online", std::string(agent_version())};
    (void)co_await transport::publish_status(transport, std::move(online));
    for (const state::PipelineEntry& entry : desired.pipelines) {
        transport::ModelStatus record = model_status_record(desired, entry);
        std::string id = state::pipeline_id(entry.pipeline);
        (void)co_await transport::publish_model_status(transport, std::move(id), std::move(record));
    }
}

}  // namespace strell_core::daemon
