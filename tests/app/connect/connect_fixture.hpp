#pragma once
// The connect commands in this process, as the runner runs them, over a home
// of the test's own: Claude Code's folder in CLAUDE_CONFIG_DIR, Codex's in
// ~/.codex, OpenCode's below XDG_CONFIG_HOME, stand-in `claude`, `codex` and
// `opencode` on a PATH that holds nothing else, a pipe folder of its own and
// a data root whose journal real connects fill.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/main/run_command.hpp"
#include "core/connect/app_change.hpp"
#include "core/connect/change.hpp"
#include "core/connect/integration.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/claude_stand_in.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/status_models.hpp"

namespace connect_test {

namespace fs = std::filesystem;
namespace sc = strell_core;
namespace cn = strell_core::connect;
namespace ipc = strell_core::daemon::ipc;

struct Ran {
    int code = -1;
    std::string out, err;
};

// OpenCode's own settings as a user keeps them, spacing and all.
inline constexpr std::string_view kUsersOpenCodeConfig =
    "{\n    \"theme\":  \"tokyonight\",\n  \"autoupdate\": false\n}\n";

class ConnectCommands : public ::testing::Test {
protected:
    ConnectCommands() {
        fs::create_directories(run_dir);
        strell_test_support::fake_tool(h.bin, "opencode", "opencode 2.1.0");
        h.claude_lists("[]");
        // Each test's session checks see the stand-in's answer of the moment.
        sc::connect::set_claude_session_settings({.check_limit = std::chrono::seconds(15), .reuse = {}});
        strell_test_support::write_text(opencode_file, kUsersOpenCodeConfig);
        strell_test_support::write_text(codex_file, strell_test_support::kUsersCodexConfig);
        (void)cn::take_app_changes(connect_dir);
    }
    ~ConnectCommands() override { (void)cn::take_app_changes(connect_dir); }

    Ran run(tarnwick::main::CliCommand command) {
        std::ostringstream out, err;
        Ran ran;
        ran.code = rt.block_on(tarnwick::main::run_command_to_exit(h.data_root, std::move(command), {out, err},
                                                                   rt.blocking(), settings));
        ran.out = out.str();
        ran.err = err.str();
        return ran;
    }

    // The serving list of an agent serving "qwen" on `port`.
    cn::ServingNow serving_qwen(std::uint16_t port = 8123) const {
        cn::ServingModel m;
        m.name = "qwen";
        m.context_window = 8192;
        return {{m}, "http://127.0.0.1:" + std::to_string(port)};
    }
    // A real connect of the tool, as the command line makes it.
    void connect_now(std::string_view tool, const cn::ConnectOptions& options = {"qwen", std::nullopt, std::nullopt}) {
        const cn::ToolIntegration* integration = cn::integration_for_tool(tool);
        ASSERT_TRUE(integration);
        auto report = cn::connect_from_cli(*integration, connect_dir, serving_qwen(), options);
        ASSERT_TRUE(report) << report.error().to_string();
        (void)cn::take_app_changes(connect_dir);
    }

    // What an agent serving "qwen" on 8123 shows, with the desired state it
    // serves from written to the root.
    sc::daemon::status::StatusSnapshot agent_serving_qwen(
        std::optional<sc::state::RoutingPolicyDocument> policy = std::nullopt) {
        sc::state::DesiredState desired = strell_test_support::desired_serving_qwen();
        desired.routing_policy = std::move(policy);
        EXPECT_TRUE(sc::state::save_desired_state(desired, h.data_root));
        auto s = sc::daemon::default_status_snapshot(true);
        s.serve_port = 8123;
        s.models = {strell_test_support::qwen_serving()};
        return s;
    }

    // An agent on the pipe that answers Status with `snapshot` and every
    // other request with Ok.
    static strell_test_support::AgentStandIn::Answer answering(sc::daemon::status::StatusSnapshot snapshot) {
        return [snapshot](const ipc::Request& r) -> std::optional<ipc::Reply> {
            if (std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Status{snapshot};
            return ipc::reply::Ok{};
        };
    }

    strell_test_support::ClaudeHome h;
    fs::path connect_dir = h.connect;
    fs::path run_dir = h.tmp / "run";
    fs::path opencode_file = h.roaming / "opencode" / "opencode.json";
    fs::path codex_file = h.home / ".codex" / "config.toml";
    strell_test_support::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", run_dir.string()};
    strell_test_support::ScopedEnv codex_env{"CODEX_HOME", std::string()};
    strell_test_support::ScopedEnv port_env{"TARNWICK_SERVE_PORT", std::nullopt};
    strell_test_support::ScopedEnv no_dev_marker{"TARNWICK_DEV_INVOCATION", std::nullopt};
    strell_test_support::FakeCodex codex{h.bin / "codex", h.tmp / "codex-state"};
    tarnwick::main::RunnerSettings settings;
    sc::runtime::Runtime rt{{.worker_threads = 2, .blocking = {}}};
};

}  // namespace connect_test
