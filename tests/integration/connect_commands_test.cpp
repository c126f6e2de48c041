// connect, disconnect and finish-disconnects with the real program, over a
// home of the test's own with stand-in coding tools on its PATH: without an
// agent, and beside a running `tarnwick run`.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/connect/app_change.hpp"
#include "core/connect/change.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/pending.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "core/state/records.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/status_models.hpp"

namespace {

using namespace agent_harness;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;
namespace cn = strell_core::connect;

constexpr std::string_view kUsersOpenCode = "{\n  \"theme\":   \"system\"\n}\n";

class ConnectCommandsRun : public ConsoleRun {
protected:
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    fs::path opencode_file = home / ".config" / "opencode" / "opencode.json";
    fs::path connect_dir = strell_core::paths::connect_state_dir(root);
    // The same home for the connects this process makes itself.
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
    ScopedEnv path_env{"PATH", bin.string()};

    void SetUp() override {
        ConsoleRun::SetUp();
        strell_test_support::fake_tool(bin, "opencode", "opencode 2.1.0");
        write_text(opencode_file, kUsersOpenCode);
    }
    Ran command(std::vector<std::string> words) { return run_to_end(tool_command(std::move(words))); }
    platform::Command tool_command(std::vector<std::string> words) {
        platform::Command cmd = command_of(std::move(words));
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
        cmd.env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
        cmd.env["CODEX_HOME"] = std::nullopt;
        cmd.env["PATH"] = bin.string();
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        return cmd;
    }
    // OpenCode connected to "qwen" through the journal, as a connect does it.
    void connect_opencode() {
        cn::ServingModel qwen;
        qwen.name = "qwen";
        auto connected = cn::connect_from_cli(cn::opencode_integration(), connect_dir,
                                              cn::ServingNow{{qwen}, "http://127.0.0.1:8123"}, {});
        ASSERT_TRUE(connected) << connected.error().to_string();
        (void)cn::take_app_changes(connect_dir);
    }
};

TEST_F(ConnectCommandsRun, WithoutAnAgentTheCommandsWorkOnTheFilesAlone) {
    Ran ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "No apps are connected. Connect one with `tarnwick connect <app>` (opencode, claude, codex).\n");

    ran = command({"connect", "opencode", "--print", "--model", "m"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("note: connecting changes ~/.config/opencode/opencode.json\n")) << ran.err;
    EXPECT_NE(ran.out.find("http://127.0.0.1:" + std::to_string(serve_port) + "/v1"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("}\n") && !ran.out.ends_with("\n\n")) << ran.out;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    EXPECT_FALSE(fs::exists(connect_dir));

    connect_opencode();
    ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("opencode         ")) << ran.out;
    EXPECT_TRUE(ran.out.ends_with(" (agent not running)  ~/.config/opencode/opencode.json\n")) << ran.out;

    // A disconnect of an open OpenCode waits until it has closed; the
    // finishing run then puts it back and ends, leaving its lock file.
    ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("opencode", strell_core::state::PendingDisconnect{})));
    ran = command({"finish-disconnects"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    EXPECT_TRUE(fs::exists(connect_dir / "finish-disconnects.lock"));

    connect_opencode();
    ran = command({"disconnect", "--all"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    ran = command({"disconnect", "--all"});
    EXPECT_EQ(ran.out, "No apps are connected.\n");
}

TEST_F(ConnectCommandsRun, BesideARunningAgent) {
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(dir / "agent.out");

    Ran ran = command({"connect", "claude", "--context", "8192"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "error: claude takes no --context\n");

    // What the rows then say of the models is the agent's to know.
    connect_opencode();
    ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out, "");
    EXPECT_EQ(ran.out.find("agent not running"), std::string::npos) << ran.out;

    // The agent answers, so the waiting disconnect is left to it at once.
    ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("opencode", strell_core::state::PendingDisconnect{})));
    ran = command({"finish-disconnects"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");

    ran = command({"disconnect", "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
}

// A connect stopped right after it replaced OpenCode's file, before its
// record was written: whatever lists or undoes connections settles it
// first, so the app shows as connected and the undo finds it.
TEST_F(ConnectCommandsRun, AConnectCutShortIsSettledBeforeAnythingListsOrUndoesIt) {
    const auto cut_short = [&] {
        cn::set_journal_step_observer([&](cn::JournalStep step, const fs::path& file) {
            if (step == cn::JournalStep::Replaced && file == opencode_file) throw std::runtime_error("stopped");
            return cn::StepVerdict::GoOn;
        });
        EXPECT_THROW(connect_opencode(), std::runtime_error);
        cn::set_journal_step_observer({});
        EXPECT_NE(read_text(opencode_file), kUsersOpenCode);
    };
    cut_short();
    Ran ran = command({"connect", "--list"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("opencode         ")) << ran.out;
    ran = command({"disconnect", "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);

    cut_short();
    ran = command({"disconnect", "--all"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("Disconnected"), std::string::npos) << ran.out;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
    ran = command({"connect", "--list"});
    EXPECT_EQ(ran.out, "No apps are connected. Connect one with `tarnwick connect <app>` (opencode, claude, codex).\n");
}

// What the user does to the file while it is connected: comments, which
// OpenCode reads, stay through the undo; a file made read-only stays as it
// is, and so does its record, until it is writable again.
TEST_F(ConnectCommandsRun, TheUndoKeepsTheUsersCommentsAndLeavesAReadOnlyFileAlone) {
    connect_opencode();
    std::string edited = read_text(opencode_file);
    edited.insert(2, "  // my own note\n");
    write_text(opencode_file, edited);
    Ran ran = command({"disconnect", "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), "{\n  // my own note\n  \"theme\":   \"system\"\n}\n");

    write_text(opencode_file, kUsersOpenCode);
    connect_opencode();
    const std::string connected = read_text(opencode_file);
    fs::permissions(opencode_file, fs::perms(0444));
    for (const char* all : {"opencode", "--all"}) {
        ran = command({"disconnect", all});
        EXPECT_EQ(ran.code, 1) << all;
        EXPECT_NE(ran.err.find("~/.config/opencode/opencode.json is read-only; make it writable, then disconnect again"),
                  std::string::npos)
            << ran.err;
        EXPECT_EQ(read_text(opencode_file), connected);
    }
    fs::permissions(opencode_file, fs::perms(0644));
    ran = command({"disconnect", "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
}

// Killed at any moment of a connect or a disconnect, the next command puts
// things right: the undo gives the user's file back byte for byte, and
// nothing of ours is left beside it or in the journal. An agent stand-in
// serves "qwen"; the kills spread over the time a whole run takes here.
TEST_F(ConnectCommandsRun, AKillAtAnyMomentOfAConnectOrDisconnectCostsTheUserNothing) {
    namespace ipc = strell_core::daemon::ipc;
    ASSERT_TRUE(strell_core::state::save_desired_state(strell_test_support::desired_serving_qwen(), root));
    auto snapshot = strell_core::daemon::default_status_snapshot(true);
    snapshot.serve_port = 8123;
    snapshot.models = {strell_test_support::qwen_serving()};
    strell_test_support::AgentStandIn stand_in([snapshot](const ipc::Request& r) -> std::optional<ipc::Reply> {
        if (std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Status{snapshot};
        return ipc::reply::Ok{};
    });
    const auto whole_run = [&](std::vector<std::string> words) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(command(std::move(words)).code, 0);
        return std::chrono::steady_clock::now() - began;
    };
    const auto connect_takes = whole_run({"connect", "opencode"});
    const auto disconnect_takes = whole_run({"disconnect", "opencode"});
    ASSERT_EQ(read_text(opencode_file), kUsersOpenCode);

    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool connecting : {true, false}) {
            SCOPED_TRACE(std::string(connecting ? "connect" : "disconnect") + ", round " + std::to_string(round));
            if (!connecting) {
                ASSERT_EQ(command({"connect", "opencode"}).code, 0);
            }
            platform::Command cmd = tool_command({connecting ? "connect" : "disconnect", "opencode"});
            cmd.stdout_stream = platform::Stdio::null();
            cmd.stderr_stream = platform::Stdio::null();
            auto child = platform::spawn(cmd);
            ASSERT_TRUE(child);
            // From half the run's time to the whole of it: the start-up
            // before that touches nothing.
            const auto takes = connecting ? connect_takes : disconnect_takes;
            std::this_thread::sleep_for(takes / 2 + takes * round / (2 * kRounds));
            ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
            (void)child->wait();

            const Ran settled = command({"disconnect", "--all"});
            EXPECT_EQ(settled.code, 0) << settled.out << settled.err;
            EXPECT_EQ(read_text(opencode_file), kUsersOpenCode);
            std::vector<std::string> beside, journal;
            for (const auto& e : fs::directory_iterator(opencode_file.parent_path()))
                beside.push_back(e.path().filename().string());
            EXPECT_EQ(beside, std::vector<std::string>{"opencode.json"});
            for (const auto& e : fs::directory_iterator(connect_dir))
                if (e.path().extension() != ".lock") journal.push_back(e.path().filename().string());
            EXPECT_TRUE(journal.empty()) << journal.front();
        }
    }
}

}  // namespace
