#pragma once
// What the agent publishes on its device channel, and how: the records of the
// status, command-result, model-status, deployment-progress and model-results
// channels, the one publication step (compact JSON put on a key) and the
// publishers built on it. Publications are best effort: the publishers report
// a failure and never log or retry; without a transport (not enrolled, not
// connected yet, or between a loss and a reopening) each one succeeds at once
// and sends nothing.
//
//   auto done = co_await publish_command_result(transport, "c9", {"failed", "Invalid command payload"});

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/control_link.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/state/session.hpp"
#include "core/transport/model_status.hpp"

namespace strell_core::transport {

// The agent's handle on the open session: the device id and routes the keys
// are derived from, and the shared session. Publishers work on a copy, so no
// lock is held while a put waits.
struct ZenohTransport {
    std::string device_id;
    state::Routes routes;
    std::shared_ptr<ControlLink> session;
};
using OptionalTransport = std::optional<ZenohTransport>;

// ---- records ----

struct AgentStatus {
    std::string status;  // "online" or "offline"
    std::string agent_version;
    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

struct CommandResult {
    std::string status;  // "completed" or "failed"
    std::string output;
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
inline constexpr std::string_view kCommandCompleted = "completed";
inline constexpr std::string_view kCommandFailed = "failed";

enum class DeployStage : std::uint8_t { Downloading, Completed, Cancelled };

struct DeployProgress {
    DeployStage stage = DeployStage::Downloading;
    std::uint8_t progress_pct = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    friend bool operator==(const DeployProgress&, const DeployProgress&) = default;
};

struct ModelResults {
    std::string model_id;
    std::string model_type;
    std::string sub_model_type;
    std::string model_output_type;
    std::string model_output;
    float model_output_confidence = 0.0f;
    std::string model_output_start_time;
    std::string model_output_end_time;
    double model_output_duration = 0.0;
    boost::json::value model_output_metadata;
    friend bool operator==(const ModelResults&, const ModelResults&) = default;
};

// ---- publication ----

// Puts `payload` (a compact JSON text) on `key`; success without a transport.
// A put that fails is the zenoh kind of CoreError with the client's text.
boost::asio::awaitable<Result<void>> put_text(OptionalTransport transport, std::string key, std::string payload);

// The record as compact JSON, put on `key`.
template <class R>
boost::asio::awaitable<Result<void>> put_json(OptionalTransport transport, std::string key, const R& record) {
    std::string payload;
    payload.reserve(128);
    payload += json::write_compact(record);
    return put_text(std::move(transport), std::move(key), std::move(payload));
}

boost::asio::awaitable<Result<void>> publish_status(OptionalTransport transport, AgentStatus record);

// "offline" with the agent's version, bounded by `limit`; every outcome is
// dropped.
inline constexpr std::chrono::milliseconds kOfflineLimit{3'000};
boost::asio::awaitable<void> publish_offline(OptionalTransport transport, std::string agent_version,
                                             std::chrono::milliseconds limit = kOfflineLimit);

boost::asio::awaitable<Result<void>> publish_command_result(OptionalTransport transport, std::string command_id,
                                                            CommandResult result);
boost::asio::awaitable<Result<void>> publish_model_status(OptionalTransport transport, std::string pipeline_id,
                                                          ModelStatus record);
boost::asio::awaitable<Result<void>> publish_deploy_progress(OptionalTransport transport, std::string pipeline_id,
                                                             DeployProgress record);
// `results_key` is the model's results key without the time suffix, which is
// appended here from the system clock read once.
boost::asio::awaitable<Result<void>> publish_model_results(OptionalTransport transport, std::string results_key,
                                                           ModelResults record);
// "failed" with "deploy cancelled" for every id, in order; results dropped.
inline constexpr std::string_view kDeployCancelled = "deploy cancelled";
boost::asio::awaitable<void> publish_deploy_outcome(OptionalTransport transport, std::vector<std::string> command_ids);

}  // namespace strell_core::transport

namespace strell_core::json {

template <>
struct Record<transport::AgentStatus> {
    using T = transport::AgentStatus;
    static constexpr std::string_view name = "AgentStatus";
    static constexpr auto members = std::make_tuple(req("status", &T::status), req("agent_version", &T::agent_version));
};

template <>
struct Record<transport::CommandResult> {
    using T = transport::CommandResult;
    static constexpr std::string_view name = "CommandResult";
    static constexpr auto members = std::make_tuple(req("status", &T::status), req("output", &T::output));
};

template <>
struct Names<transport::DeployStage> {
    static constexpr std::string_view name = "DeployStage";
    static constexpr std::array<std::string_view, 3> names{"downloading", "completed", "cancelled"};
};

template <>
struct Record<transport::DeployProgress> {
    using T = transport::DeployProgress;
    static constexpr std::string_view name = "DeployProgress";
    static constexpr auto members = std::make_tuple(req("stage", &T::stage), req("progress_pct", &T::progress_pct),
                                                    req("bytes_done", &T::bytes_done),
                                                    req("total_bytes", &T::total_bytes));
};

template <>
struct Record<transport::ModelResults> {
    using T = transport::ModelResults;
    static constexpr std::string_view name = "ModelResults";
    static constexpr auto members = std::make_tuple(
        req("model_id", &T::model_id), req("model_type", &T::model_type), req("sub_model_type", &T::sub_model_type),
        req("model_output_type", &T::model_output_type), req("model_output", &T::model_output),
        req("model_output_confidence", &T::model_output_confidence),
        req("model_output_start_time", &T::model_output_start_time),
        req("model_output_end_time", &T::model_output_end_time),
        req("model_output_duration", &T::model_output_duration),
        req("model_output_metadata", &T::model_output_metadata));
};

}  // namespace strell_core::json
