/*
 * Turns one inbox message into a typed command payload. parse_command takes the id first, strips
 * the envelope's own members, then matches the type text against a table whose index is the enum
 * value. read_for picks the record for that type, and read_payload lets the JSON layer fill and
 * check it. Whichever step refuses, the id already found goes back with the error.
 */
#include "core/state/command.hpp"

#include <array>

#include "core/settings/facts.hpp"
#include "core/json/node.hpp"

namespace strell_core::json {

std::uint16_t Record<state::StartServing>::default_port() {
    return facts::port_from_env(facts::kServePortVar, facts::kDefaultServePort);
}

std::string Record<state::StartServing>::default_host() { return facts::serve_host(); }

}  // namespace strell_core::json

namespace strell_core::state {

namespace {

// Indexed by CommandType in both directions, so the order must be the enum's: "STATUS" stands at
// index 9 and CommandType::Status is 9. A new type needs its place in both lists and a case in
// read_for.
constexpr std::array<std::string_view, 12> kTypeNames{
    "DEPLOY_MODEL",  "CANCEL_DEPLOY",  "START_MODEL",     "START_MODEL_INFERENCE",
    "STOP_MODEL_INFERENCE", "START_SERVING", "STOP_SERVING", "UNINSTALL_MODEL",
    "UPDATE_PIPELINE", "STATUS",       "UPDATE_AGENT",    "UPDATE_AGENT_CONFIG",
};

template <class R>
Result<CommandPayload> read_payload(CommandType type, const json::Node& members) {
    auto record = json::read_node<R>(members);
    if (!record) return unexpected(CoreError::invalid_command(record.error().text()));
    return CommandPayload{type, PayloadRecord(std::move(*record))};
}

// There is no default label, so the return after the switch serves only values that name no
// enumerator. The record chosen here decides which alternative CommandPayload::get may ask for.
Result<CommandPayload> read_for(CommandType type, const json::Node& members) {
    switch (type) {
        case CommandType::DeployModel: return read_payload<DeployModel>(type, members);
        case CommandType::CancelDeploy:
        case CommandType::StartModelInference:
        case CommandType::StopModelInference:
        case CommandType::StopServing: return read_payload<PipelineOnly>(type, members);
        case CommandType::StartModel:
        case CommandType::UpdatePipeline: return read_payload<PipelineWithConfig>(type, members);
        case CommandType::StartServing: return read_payload<StartServing>(type, members);
        case CommandType::UninstallModel: return read_payload<UninstallModel>(type, members);
        case CommandType::Status:
        case CommandType::UpdateAgent: return read_payload<Empty>(type, members);
        case CommandType::UpdateAgentConfig: return read_payload<AgentConfigOnly>(type, members);
    }
    return unexpected(CoreError::invalid_command("unknown type"));
}

}  // namespace

std::string_view command_type_name(CommandType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

ParsedCommand parse_command(const boost::json::value& message) {
    if (!message.is_object()) return {std::nullopt, unexpected(CoreError::invalid_command("not an object"))};
    const boost::json::object& obj = message.as_object();

    std::optional<std::string> id;
    // An id that is not a string counts as absent and does not refuse the command.
    if (const auto* v = obj.if_contains("id"); v && v->is_string()) id = std::string(v->as_string());

    // The payload's members are the envelope's minus id and type, in their order.
    json::Node members = json::from_value(message);
    // The payload records deny unknown members, so id and type have to go first:
    // {"id":"a","type":"STATUS"} becomes {}, which is what Empty accepts.
    std::erase_if(members.members, [](const json::Member& m) { return m.key == "id" || m.key == "type"; });

    const auto* type_value = obj.if_contains("type");
    if (!type_value || !type_value->is_string())
        return {std::move(id), unexpected(CoreError::invalid_command("missing type"))};
    const std::string_view type_text = type_value->as_string();
    // The match is exact, case included.
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        if (kTypeNames[i] == type_text) return {std::move(id), read_for(static_cast<CommandType>(i), members)};
    }
    return {std::move(id), unexpected(CoreError::invalid_command("unknown type " + std::string(type_text)))};
}

}  // namespace strell_core::state
