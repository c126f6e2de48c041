/*
 * Lets a test write a command as JSON and compare a fold's outcome with plain strings. command()
 * takes the text through parse_value and parse_command, while agent_config() skips the parsing and
 * wraps a JSON value directly. updates_text() and effect_text() flatten the two structured parts
 * of a FoldResult, so an expected value can be one exact literal.
 */
#pragma once
// Commands from JSON text and the fold's results as short texts, for the
// command fold's and the agent configuration's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/daemon/deploy/fold.hpp"
#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/base/overload.hpp"
#include "core/state/command.hpp"

namespace fold_fixture {

namespace daemon = strell_core::daemon;
namespace state = strell_core::state;

// The payload of one inbox message; the message must read.
inline state::CommandPayload command(std::string_view text) {
    // EXPECT marks the test failed without leaving the function, which has to return a payload. So
    // unreadable text goes on as JSON null, and a command that doesn't parse comes back as an
    // empty Status.
    auto value = strell_core::json::parse_value(text);
    EXPECT_TRUE(value) << text;
    state::ParsedCommand parsed = state::parse_command(value ? *value : boost::json::value());
    EXPECT_TRUE(parsed.payload) << text << ": " << (parsed.payload ? "" : parsed.payload.error().to_string());
    return parsed.payload ? *parsed.payload : state::CommandPayload{state::CommandType::Status, state::Empty{}};
}

inline state::CommandPayload agent_config(const boost::json::value& config) {
    return state::CommandPayload{state::CommandType::UpdateAgentConfig, state::AgentConfigOnly{config}};
}

// [[pipeline id, record], ...] in compact JSON.
inline std::string updates_text(const daemon::FoldResult& r) {
    std::string out = "[";
    for (const auto& [id, status] : r.status_updates) {
        // A size above 1 means a record already follows the opening bracket, so no records give
        // "[]" and two are joined by one comma. Ids go in unescaped.
        if (out.size() > 1) out += ",";
        out += "[\"" + id + "\"," + strell_core::json::write_compact(status) + "]";
    }
    return out + "]";
}

inline std::string effect_text(const std::optional<daemon::FoldEffect>& effect) {
    if (!effect) return "none";
    return std::visit(strell_core::Overload{
                          [](const daemon::fold_effect::Deploy& e) { return "deploy " + e.pipeline_id; },
                          [](const daemon::fold_effect::ApplyEngines&) { return std::string("apply engines"); },
                          [](const daemon::fold_effect::CancelDeploy& e) { return "cancel deploy " + e.pipeline_id; },
                          [](const daemon::fold_effect::Uninstall& e) {
                              return "uninstall " + e.pipeline_id + " " + e.model_file;
                          },
                      },
                      *effect);
}

}  // namespace fold_fixture
