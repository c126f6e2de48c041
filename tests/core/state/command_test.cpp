/*
 * Feeds JSON messages to parse_command and checks the two parts of its result: the message id,
 * which is kept even when parsing fails, and the payload, which is either a typed command or an
 * InvalidCommand error. The tables cover accepted messages, the id beside good and bad messages,
 * and the exact refusal texts. The last test covers the serving port and host, which come from the
 * command first, then from environment variables, then from built-in defaults. Tests that rely on
 * those defaults clear the variables first.
 */
#include "core/state/command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/log/capture.hpp"
#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

// Sets or clears an environment variable for one test, restoring it after.
using EnvVar = strell_test_support::ScopedEnv;

// Serves both as the config inside messages and, once parsed, as the expected value.
const char* kLlm = R"({"kind":"language_model","pipeline_id":"p1","model_name":"m.gguf"})";

// Takes an object left open, without its closing brace, and appends the config member and the
// brace. The head needs at least one member, since the added text starts with a comma:
// {"type":"START_MODEL" becomes {"type":"START_MODEL","config":{...}}.
std::string with_config(const char* head) { return std::string(head) + R"(,"config":)" + kLlm + "}"; }

TEST(ParseCommand, EveryType) {
    EnvVar port("TARNWICK_SERVE_PORT", std::nullopt);
    EnvVar host("TARNWICK_SERVE_HOST", std::nullopt);
    // Parsed from the same text that with_config embeds, so the comparison shows that the config
    // reached the payload whole, not how its own fields are read.
    const Pipeline llm = *pipeline_from_value(value_of(kLlm));
    struct Case {
        std::string message;
        CommandPayload expected;
    };
    // Some accepted forms are easy to break. Port 0 is a valid value and is not replaced by the
    // default, a null filename_on_server equals an absent one, a null agent_config is kept as a
    // JSON null, and "type" need not come first.
    const Case cases[] = {
        {with_config(R"({"id":"c1","type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf")"),
         {CommandType::DeployModel, DeployModel{"p1", "m.gguf", llm}}},
        {R"({"type":"CANCEL_DEPLOY","pipeline_id":"p1"})", {CommandType::CancelDeploy, PipelineOnly{"p1"}}},
        {with_config(R"({"type":"START_MODEL","pipeline_id":"p1")"),
         {CommandType::StartModel, PipelineWithConfig{"p1", llm}}},
        {R"({"type":"START_MODEL_INFERENCE","pipeline_id":"p1"})",
         {CommandType::StartModelInference, PipelineOnly{"p1"}}},
        {R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"p1"})", {CommandType::StopModelInference, PipelineOnly{"p1"}}},
        {R"({"type":"START_SERVING","pipeline_id":"p1"})",
         {CommandType::StartServing, StartServing{"p1", 8100, "127.0.0.1", "tarnwick-model"}}},
        {R"({"type":"START_SERVING","pipeline_id":"p1","port":0,"host":"0.0.0.0","model_display_name":"Coder"})",
         {CommandType::StartServing, StartServing{"p1", 0, "0.0.0.0", "Coder"}}},
        {R"({"type":"STOP_SERVING","pipeline_id":"p1"})", {CommandType::StopServing, PipelineOnly{"p1"}}},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p1"})",
         {CommandType::UninstallModel, UninstallModel{"p1", false, std::nullopt, std::nullopt}}},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p1","force_stop":true,"filename_on_server":null,"file_extension":".gguf"})",
         {CommandType::UninstallModel, UninstallModel{"p1", true, std::nullopt, ".gguf"}}},
        {with_config(R"({"type":"UPDATE_PIPELINE","pipeline_id":"p1")"),
         {CommandType::UpdatePipeline, PipelineWithConfig{"p1", llm}}},
        {R"({"type":"STATUS"})", {CommandType::Status, Empty{}}},
        {R"({"type":"UPDATE_AGENT","id":"u"})", {CommandType::UpdateAgent, Empty{}}},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":null})",
         {CommandType::UpdateAgentConfig, AgentConfigOnly{boost::json::value()}}},
        {R"({"agent_config":{"routing":{"kind":"local"},"n":[1,2.5]},"type":"UPDATE_AGENT_CONFIG"})",
         {CommandType::UpdateAgentConfig, AgentConfigOnly{value_of(R"({"routing":{"kind":"local"},"n":[1,2.5]})")}}},
    };
    for (const auto& c : cases) {
        ParsedCommand parsed = parse_command(value_of(c.message));
        ASSERT_TRUE(parsed.payload) << c.message << ": " << parsed.payload.error();
        EXPECT_EQ(*parsed.payload, c.expected) << c.message;
        // Maps the parsed type back to its name, so both directions of the mapping must agree with
        // the spelling in the message.
        EXPECT_EQ(command_type_name(parsed.payload->type), value_of(c.message).at("type").as_string().c_str());
    }
}

TEST(ParseCommand, IdIsKeptBesideEveryOutcome) {
    // An id is kept when it is a string, even an empty one; a number counts as no id. It survives
    // an unknown field, an unknown type and a missing type, so a reply to a refused command can
    // still name it. An array has no members and so no id.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"type":"STATUS","id":"c-9"})", "c-9"},
        {R"({"type":"STATUS","id":""})", ""},
        {R"({"type":"STATUS","id":7})", std::nullopt},
        {R"({"type":"STATUS"})", std::nullopt},
        {R"({"type":"STATUS","id":"c-9","x":1})", "c-9"},
        {R"({"type":"status","id":"c-9"})", "c-9"},
        {R"({"id":"c-9"})", "c-9"},
        {R"(["STATUS"])", std::nullopt},
    };
    for (const auto& [message, id] : cases) EXPECT_EQ(parse_command(value_of(message)).id, id) << message;
}

TEST(ParseCommand, Refusals) {
    EnvVar port("TARNWICK_SERVE_PORT", std::nullopt);
    // The texts also pin the order of the checks: the message must be an object, then have a known
    // string type, then hold no unknown field, then hold valid values, and absent fields come
    // last. So DEPLOY_MODEL with only "x" reports `x` and not the missing pipeline_id. Port 65536
    // is one above the 16-bit limit. A null port, host or force_stop is a type error, not a
    // request for the default.
    const std::pair<std::string, const char*> cases[] = {
        {"[1]", "not an object"},
        {R"("STATUS")", "not an object"},
        {"5", "not an object"},
        {R"({"id":"a"})", "missing type"},
        {R"({"type":7})", "missing type"},
        {R"({"type":"status"})", "unknown type status"},
        {R"({"type":"STATUS","x":1})", "unknown field `x`, there are no fields"},
        {R"({"type":"UPDATE_AGENT","payload":{}})", "unknown field `payload`, there are no fields"},
        {R"({"type":"CANCEL_DEPLOY","payload":{"pipeline_id":"p"}})", "unknown field `payload`, expected `pipeline_id`"},
        {R"({"type":"START_MODEL","pipeline_id":"p","configs":{}})", "unknown field `configs`, expected `pipeline_id` or `config`"},
        {R"({"type":"DEPLOY_MODEL","x":1})", "unknown field `x`, expected one of `pipeline_id`, `model_name`, `config`"},
        // A member's own problem comes before the absent ones.
        {R"({"type":"DEPLOY_MODEL","config":{}})", "missing field `kind`"},
        {R"({"type":"DEPLOY_MODEL"})", "missing field `pipeline_id`"},
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"p","model_name":"m","config":{"pipeline_id":"p"}})",
         "missing field `kind`"},
        {R"({"type":"START_SERVING","pipeline_id":"p","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"type":"START_SERVING","pipeline_id":"p","port":null})", "invalid type: null, expected u16"},
        {R"({"type":"START_SERVING","pipeline_id":"p","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"type":"START_SERVING","pipeline_id":"p","host":null})", "invalid type: null, expected a string"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","force_stop":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"UPDATE_AGENT_CONFIG"})", "missing field `agent_config`"},
        {R"({"type":"STOP_SERVING","pipeline_id":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [message, text] : cases) {
        ParsedCommand parsed = parse_command(value_of(message));
        ASSERT_FALSE(parsed.payload) << message;
        // The kind is checked apart from the text, because callers can branch on it without
        // reading the message.
        EXPECT_EQ(parsed.payload.error().kind(), CoreErrorKind::InvalidCommand);
        EXPECT_EQ(parsed.payload.error().to_string(), std::string("invalid command: ") + text) << message;
    }
}

// The leniency holds inside the config only; an unknown member beside "config" is refused, as the
// table above shows.
TEST(ParseCommand, UnknownMembersInsideConfigAreSkipped) {
    ParsedCommand parsed = parse_command(value_of(
        R"({"type":"UPDATE_PIPELINE","pipeline_id":"p1","config":{"kind":"language_model","pipeline_id":"p1","model_name":"m","future":[1]}})"));
    ASSERT_TRUE(parsed.payload) << parsed.payload.error();
    EXPECT_EQ(pipeline_id(parsed.payload->get<PipelineWithConfig>().config), "p1");
}

TEST(ParseCommand, ServingDefaultsComeFromTheEnvironment) {
    const char* message = R"({"type":"START_SERVING","pipeline_id":"p"})";
    {
        // The blanks around the number are deliberate: they must be trimmed, giving 9100.
        EnvVar port("TARNWICK_SERVE_PORT", " 9100 ");
        EnvVar host("TARNWICK_SERVE_HOST", "0.0.0.0");
        ParsedCommand parsed = parse_command(value_of(message));
        ASSERT_TRUE(parsed.payload);
        EXPECT_EQ(parsed.payload->get<StartServing>().port, 9100);
        EXPECT_EQ(parsed.payload->get<StartServing>().host, "0.0.0.0");
    }
    {
        // 70000 does not fit in 16 bits. A bad override must not refuse the command: it falls back
        // to 8100 and leaves a warning.
        EnvVar port("TARNWICK_SERVE_PORT", "70000");
        log::Capture logs;
        ParsedCommand parsed = parse_command(value_of(message));
        ASSERT_TRUE(parsed.payload);
        EXPECT_EQ(parsed.payload->get<StartServing>().port, 8100);
        EXPECT_TRUE(logs.find(log::Level::Warn, "invalid port override, using default")) << logs.text();
    }
    {
        // A port given in the command never consults the environment.
        EnvVar port("TARNWICK_SERVE_PORT", "junk");
        // A lookup of "junk" would log the same kind of warning as the block above, so an empty
        // log is the evidence that the variable was not read for the port.
        log::Capture logs;
        ParsedCommand parsed = parse_command(value_of(R"({"type":"START_SERVING","pipeline_id":"p","port":81})"));
        ASSERT_TRUE(parsed.payload);
        EXPECT_EQ(parsed.payload->get<StartServing>().port, 81);
        EXPECT_EQ(logs.events().size(), 0u) << logs.text();
    }
}

}  // namespace
}  // namespace strell_core::state
