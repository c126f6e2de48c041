#pragma once
// Control's commands as they arrive on the command inbox: one flat JSON object
// with an optional `id`, the `type`, and the payload's members beside them.
// parse_command checks the shape and gives the id and a typed payload; what a
// command does is the command handler's business.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::state {

// In the order Control's protocol lists them.
enum class CommandType : std::uint8_t {
    DeployModel,          // DEPLOY_MODEL: DeployModel
    CancelDeploy,         // CANCEL_DEPLOY: PipelineOnly
    StartModel,           // START_MODEL: PipelineWithConfig
    StartModelInference,  // START_MODEL_INFERENCE: PipelineOnly
    StopModelInference,   // STOP_MODEL_INFERENCE: PipelineOnly
    StartServing,         // START_SERVING: StartServing
    StopServing,          // STOP_SERVING: PipelineOnly
    UninstallModel,       // UNINSTALL_MODEL: UninstallModel
    UpdatePipeline,       // UPDATE_PIPELINE: PipelineWithConfig
    Status,               // STATUS: Empty
    UpdateAgent,          // UPDATE_AGENT: Empty
    UpdateAgentConfig,    // UPDATE_AGENT_CONFIG: AgentConfigOnly
};

// The type's text as Control writes it, e.g. "DEPLOY_MODEL".
std::string_view command_type_name(CommandType type);

struct DeployModel {
    std::string pipeline_id;
    std::string model_name;
    Pipeline config;
    friend bool operator==(const DeployModel&, const DeployModel&) = default;
};

struct UninstallModel {
    std::string pipeline_id;
    bool force_stop = false;
    std::optional<std::string> filename_on_server;
    std::optional<std::string> file_extension;
    friend bool operator==(const UninstallModel&, const UninstallModel&) = default;
};

inline constexpr std::string_view kDefaultModelDisplayName = "tarnwick-model";

struct StartServing {
    std::string pipeline_id;
    std::uint16_t port = 0;        // absent: TARNWICK_SERVE_PORT, else 8100
    std::string host;              // absent: TARNWICK_SERVE_HOST, else 127.0.0.1
    std::string model_display_name;  // absent: "tarnwick-model"
    friend bool operator==(const StartServing&, const StartServing&) = default;
};

struct PipelineOnly {
    std::string pipeline_id;
    friend bool operator==(const PipelineOnly&, const PipelineOnly&) = default;
};

struct PipelineWithConfig {
    std::string pipeline_id;
    Pipeline config;
    friend bool operator==(const PipelineWithConfig&, const PipelineWithConfig&) = default;
};

// The agent configuration, carried unread (null included).
struct AgentConfigOnly {
    boost::json::value agent_config;
    friend bool operator==(const AgentConfigOnly&, const AgentConfigOnly&) = default;
};

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

using PayloadRecord =
    std::variant<DeployModel, UninstallModel, StartServing, PipelineOnly, PipelineWithConfig, AgentConfigOnly, Empty>;

// The command's type and its payload record; the record's alternative follows
// from the type (see CommandType).
struct CommandPayload {
    CommandType type;
    PayloadRecord record;

    template <class R>
    const R& get() const { return std::get<R>(record); }
    friend bool operator==(const CommandPayload&, const CommandPayload&) = default;
};

struct ControlCommand {
    std::optional<std::string> id;
    CommandPayload payload;
};

// The id is given whenever the message is an object with a string `id`, also
// beside a refusal, so the caller can answer the command as failed.
struct ParsedCommand {
    std::optional<std::string> id;
    Result<CommandPayload> payload;  // refusals are CoreError's invalid-command kind
};

// Reads one message from the command inbox. The message is only read. The
// defaults of START_SERVING read the environment (and may warn about a bad
// TARNWICK_SERVE_PORT); nothing else has an effect.
ParsedCommand parse_command(const boost::json::value& message);

}  // namespace strell_core::state

namespace strell_core::json {

template <>
struct Record<state::DeployModel> {
    using T = state::DeployModel;
    static constexpr std::string_view name = "DeployModel";
    static constexpr bool deny_unknown = true;
    static constexpr auto members = std::make_tuple(req("pipeline_id", &T::pipeline_id),
                                                    req("model_name", &T::model_name), req("config", &T::config));
};

template <>
struct Record<state::UninstallModel> {
    using T = state::UninstallModel;
    static constexpr std::string_view name = "UninstallModel";
    static constexpr bool deny_unknown = true;
    static constexpr auto members =
        std::make_tuple(req("pipeline_id", &T::pipeline_id), def("force_stop", &T::force_stop),
                        opt("filename_on_server", &T::filename_on_server), opt("file_extension", &T::file_extension));
};

template <>
struct Record<state::StartServing> {
    using T = state::StartServing;
    static constexpr std::string_view name = "StartServing";
    static constexpr bool deny_unknown = true;
    static std::uint16_t default_port();
    static std::string default_host();
    static std::string default_display_name() { return std::string(state::kDefaultModelDisplayName); }
    static constexpr auto members = std::make_tuple(
        req("pipeline_id", &T::pipeline_id), def("port", &T::port, &default_port), def("host", &T::host, &default_host),
        def("model_display_name", &T::model_display_name, &default_display_name));
};

template <>
struct Record<state::PipelineOnly> {
    using T = state::PipelineOnly;
    static constexpr std::string_view name = "PipelineOnly";
    static constexpr bool deny_unknown = true;
    static constexpr auto members = std::make_tuple(req("pipeline_id", &T::pipeline_id));
};

template <>
struct Record<state::PipelineWithConfig> {
    using T = state::PipelineWithConfig;
    static constexpr std::string_view name = "PipelineWithConfig";
    static constexpr bool deny_unknown = true;
    static constexpr auto members = std::make_tuple(req("pipeline_id", &T::pipeline_id), req("config", &T::config));
};

template <>
struct Record<state::AgentConfigOnly> {
    using T = state::AgentConfigOnly;
    static constexpr std::string_view name = "AgentConfigOnly";
    static constexpr bool deny_unknown = true;
    static constexpr auto members = std::make_tuple(req("agent_config", &T::agent_config));
};

template <>
struct Record<state::Empty> {
    static constexpr std::string_view name = "Empty";
    static constexpr bool deny_unknown = true;
    static constexpr auto members = std::make_tuple();
};

}  // namespace strell_core::json
