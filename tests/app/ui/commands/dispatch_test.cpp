// The page commands as the bridge hands them over: every command's argument
// decoding, the answers of commands whose bodies come later, the argument
// errors, the `status` command, and the send on the agent's channel.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/ui/commands/dispatch.hpp"
#include "app/ui/commands/page_call.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::ui::commands {
namespace {

using strell_test_support::ScopedEnv;
using strell_test_support::TestUi;
namespace sc = strell_core;
using namespace std::chrono_literals;

// Every command with arguments a page could send.
const std::vector<std::pair<std::string, std::string>> kEveryCommand = {
    {"status", "{}"},
    {"tools", "{}"},
    {"catalog", "{}"},
    {"set_serving", R"({"pipelineId":"p1","serve":true})"},
    {"set_model_settings", R"({"pipelineId":"p1","settings":{"context":8192,"keep_loaded":true}})"},
    {"remove_model", R"({"pipelineId":"p1"})"},
    {"cancel_download", R"({"pipelineId":"p1"})"},
    {"model_context_choices", R"({"pipelineId":"p1"})"},
    {"connect_tool", R"({"tool":"codex","model":"m"})"},
    {"disconnect_tool", R"({"tool":"codex"})"},
    {"cancel_pending_tool", R"({"tool":"codex"})"},
    {"invitations_on", R"({"tool":"codex"})"},
    {"request_deploy", R"({"modelId":"m1"})"},
    {"setup_begin", "{}"},
    {"setup_wait", "{}"},
    {"setup_cancel", "{}"},
    {"setup_opened", "{}"},
    {"setup_path_selected", R"({"path":"local"})"},
    {"setup_left", R"({"deferred":true})"},
    {"finish_setup", "{}"},
    {"open_preferences", "{}"},
    {"open_setup", "{}"},
    {"open_workspace", "{}"},
    {"open_control", "{}"},
    {"open_control_routing", R"({"intent":"manage"})"},
    {"open_verification", R"({"url":"https://control.example/approve"})"},
    {"open_logs", "{}"},
    {"get_theme", "{}"},
    {"set_theme", R"({"theme":"dark"})"},
    {"set_run_at_login", R"({"enabled":false})"},
    {"run_at_login", "{}"},
    {"quit_app", "{}"},
    {"apply_update", "{}"},
    {"uninstall_device", "{}"},
    {"save_diagnostics", "{}"},
    {"bubble_fit", R"({"height":250})"},
    {"prompt_view", "{}"},
    {"prompt_connect", R"({"lasts":"session","dontAsk":false})"},
    {"prompt_save", "{}"},
    {"prompt_back", "{}"},
    {"prompt_check", "{}"},
    {"prompt_restart", "{}"},
    {"prompt_not_now", R"({"dontAsk":true})"},
    {"prompt_close", R"({"dontAsk":false})"},
};

// Commands with bodies besides `status`.
const std::set<std::string> kBuilt = {
    "open_preferences", "open_setup", "open_workspace", "open_control", "open_control_routing",
    "open_verification", "open_logs", "get_theme", "set_theme", "set_run_at_login",
    "run_at_login", "quit_app", "apply_update", "catalog", "set_serving", "set_model_settings", "remove_model",
    "cancel_download", "request_deploy", "setup_begin", "setup_wait", "setup_cancel", "setup_opened", "setup_path_selected",
    "setup_left", "finish_setup", "uninstall_device", "model_context_choices", "connect_tool", "disconnect_tool",
    "cancel_pending_tool", "invitations_on", "save_diagnostics", "tools", "bubble_fit", "prompt_view",
    "prompt_connect", "prompt_save", "prompt_back", "prompt_check", "prompt_restart", "prompt_not_now",
    "prompt_close",
};

// Decodes every entry and checks that the decoded call gives back the name it was found under,
// which catches an entry wired to the wrong call type.
TEST(PageCommands, EveryCommandDecodesUnderItsOwnName) {
    // Ties the table to the real number of commands: adding a command without giving it a line
    // here fails the test before anything else runs.
    ASSERT_EQ(kEveryCommand.size(), kPageCommandCount);
    TestUi t;
    for (const auto& [name, args] : kEveryCommand) {
        // The result has two levels. The outer one is empty when the name is no command; the inner
        // one holds either the call or the error its arguments gave. Both have to be checked
        // before the call is read with two dereferences.
        auto decoded = decode_page_call(name, args);
        ASSERT_TRUE(decoded && *decoded) << name << ": " << (decoded ? decoded->error() : "not a command");
        EXPECT_EQ(page_command_name(**decoded), name);
        // The built ones open things or reach the agent: their own tests call them.
        if (kBuilt.contains(name)) continue;
        auto answer = t.call("preferences", name, args);
        if (name == "status") EXPECT_TRUE(answer) << answer.error();
        else EXPECT_EQ(answer.error(), "Command " + name + " not found");
    }
    // Answering `status` reads the desktop's own copy, so the agent's channel must still be empty
    // here.
    EXPECT_FALSE(t.agent().requests.try_recv()) << "nothing reached the agent";
}

// Sends bad arguments through the same entry a page uses and compares the whole error text, which
// names the argument and the command.
TEST(PageCommands, ArgumentsThatDontDecodeAreAnsweredBeforeAnyBodyRuns) {
    struct Case {
        std::string name, args, error;
    };
    // Keys are matched exactly, so pipeline_id doesn't stand in for pipelineId. A null argument
    // object reads as an empty one, and with several keys missing the first is the one named. A
    // key given twice is an error instead of the last value winning. Trouble inside the settings
    // object is reported under `settings`, the argument the page sent, and not under the inner
    // field.
    const std::vector<Case> cases = {
        {"remove_model", R"({"pipeline_id":"p1"})",
         "invalid args `pipelineId` for command `remove_model`: command remove_model missing required key pipelineId"},
        {"set_serving", R"({"pipelineId":"p1","serve":"yes"})",
         "invalid args `serve` for command `set_serving`: invalid type: string \"yes\", expected a boolean"},
        {"set_serving", "{}",
         "invalid args `pipelineId` for command `set_serving`: command set_serving missing required key pipelineId"},
        {"set_serving", "null",
         "invalid args `pipelineId` for command `set_serving`: command set_serving missing required key pipelineId"},
        {"remove_model", R"({"pipelineId":null})",
         "invalid args `pipelineId` for command `remove_model`: invalid type: null, expected a string"},
        {"remove_model", R"({"pipelineId":"a","pipelineId":"b"})",
         "invalid args `pipelineId` for command `remove_model`: duplicate field `pipelineId`"},
        {"connect_tool", R"({"tool":"codex","model":5})",
         "invalid args `model` for command `connect_tool`: invalid type: integer `5`, expected a string"},
        {"bubble_fit", R"({"height":"tall"})",
         "invalid args `height` for command `bubble_fit`: invalid type: string \"tall\", expected f64"},
        {"prompt_connect", R"({"lasts":"forever","dontAsk":true})",
         "invalid args `lasts` for command `prompt_connect`: unknown variant `forever`, expected `always` or `session`"},
        {"set_model_settings", R"({"pipelineId":"p1","settings":{"context":"big"}})",
         "invalid args `settings` for command `set_model_settings`: invalid type: string \"big\", expected u32"},
        {"set_model_settings", R"({"pipelineId":"p1","settings":{"context":1,"context":2}})",
         "invalid args `settings` for command `set_model_settings`: duplicate field `context`"},
    };
    TestUi t;
    for (const auto& c : cases) {
        auto answer = t.call("preferences", c.name, c.args);
        ASSERT_FALSE(answer) << c.name << " " << c.args;
        EXPECT_EQ(answer.error(), c.error) << c.args;
    }
    // Some of these commands would send a request if their bodies ran, so an empty channel shows
    // that decoding stopped them first.
    EXPECT_FALSE(t.agent().requests.try_recv()) << "nothing reached the agent";
}

// Covers input that is accepted though it isn't in its fullest form. A check reads its call with
// std::get, which throws if the name decoded to another type.
TEST(PageCommands, LenientArgumentsReadAsThePagesMeanThem) {
    struct Case {
        std::string name, args;
        std::function<void(const PageCall&)> check;
    };
    // A whole number is taken for the height as well as a fraction. A model given as null means
    // the same as one left out.
    const std::vector<Case> cases = {
        {"bubble_fit", R"({"height":250})", [](const PageCall& c) { EXPECT_EQ(std::get<calls::BubbleFit>(c).height, 250.0); }},
        {"bubble_fit", R"({"height":249.5})", [](const PageCall& c) { EXPECT_EQ(std::get<calls::BubbleFit>(c).height, 249.5); }},
        {"connect_tool", R"({"tool":"codex"})", [](const PageCall& c) { EXPECT_FALSE(std::get<calls::ConnectTool>(c).model); }},
        {"connect_tool", R"({"tool":"codex","model":null})",
         [](const PageCall& c) { EXPECT_FALSE(std::get<calls::ConnectTool>(c).model); }},
        {"set_model_settings", R"({"pipelineId":"p1","settings":{"fit_more_context":true,"colour":"red"}})",
         [](const PageCall& c) {
             // The unknown key "colour" is passed over and fields left out take their defaults: no
             // context, and false for keep_loaded. This differs from a repeated or wrongly typed
             // field, which is an error.
             const auto& s = std::get<calls::SetModelSettings>(c).settings;
             EXPECT_FALSE(s.context);
             EXPECT_TRUE(s.fit_more_context);
             EXPECT_FALSE(s.keep_loaded);
         }},
        {"prompt_connect", R"({"lasts":"always","dontAsk":true})",
         [](const PageCall& c) {
             EXPECT_EQ(std::get<calls::PromptConnect>(c).lasts, Lasts::Always);
             EXPECT_TRUE(std::get<calls::PromptConnect>(c).dont_ask);
         }},
        // Commands without arguments don't look at what came.
        {"status", "[1,2]", [](const PageCall& c) { EXPECT_TRUE(std::holds_alternative<calls::Status>(c)); }},
    };
    for (const auto& c : cases) {
        auto decoded = decode_page_call(c.name, c.args);
        ASSERT_TRUE(decoded && *decoded) << c.args << ": " << decoded->error();
        c.check(**decoded);
    }
    // A name in another case, or with a trailing space, gives an empty outer result, that is, no
    // such command, instead of an argument error.
    EXPECT_FALSE(decode_page_call("Status", "{}")) << "names are matched byte for byte";
    EXPECT_FALSE(decode_page_call("status ", "{}"));
}

// The first part asks before the agent has published anything, so the answer is the initial
// snapshot. The second part publishes one and expects exactly that.
TEST(PageCommands, StatusAnswersTheLatestSnapshotFromTheInitialOneOn) {
    for (const auto& [port, expected] : std::vector<std::pair<std::optional<std::string>, int>>{
             {std::nullopt, 8100}, {"18123", 18123}, {"not-a-port", 8100}}) {
        // Set before the TestUi is built, so that the initial snapshot is made with this port in
        // place. Text that isn't a port falls back to 8100, the same as when the variable is
        // unset.
        ScopedEnv env("TARNWICK_SERVE_PORT", port);
        TestUi t;
        auto answer = t.call("setup", "status", "{}");
        ASSERT_TRUE(answer) << answer.error();
        auto snapshot = sc::daemon::status::read_status_snapshot(*answer);
        ASSERT_TRUE(snapshot) << *answer;
        EXPECT_EQ(snapshot->phase, sc::daemon::status::Phase::NeedsSetup);
        EXPECT_EQ(snapshot->edition, "headless");
        EXPECT_TRUE(snapshot->models.empty());
        EXPECT_EQ(snapshot->serve_port, expected) << port.value_or("unset");
    }

    TestUi t;
    // Starts from the current status and changes two fields away from their initial values, so an
    // answer that still came from the initial snapshot would not match.
    auto published = t.ui().status();
    published.phase = sc::daemon::status::Phase::Serving;
    published.edition = "desktop";
    t.agent().status.send(published);
    std::string expected;
    // The expected text comes from the snapshot writer itself, so the command's answer must equal
    // it byte for byte, key order included.
    sc::daemon::status::write_status_snapshot(published, expected);
    EXPECT_EQ(*t.call("preferences", "status", "{}"), expected);
    // The agent gone, the last snapshot stands.
    t.agent().status.close();
    EXPECT_EQ(*t.call("preferences", "status", "{}"), expected);
}

// Fills the channel, shows that one more send waits, frees a place, and then closes the receiving
// side.
TEST(SendToAgent, WaitsForRoomAndFailsOnceTheAgentIsGone) {
    TestUi t;
    const auto sender = t.ui().channels.commands;
    // Nobody receives during this loop, so each of the eight sends must finish on the room the
    // channel has. With less room, block_on would not return.
    for (int i = 0; i < 8; ++i) {
        auto sent = t.rt.block_on(send_to_agent(sender, sc::daemon::local::SetupStarted{}));
        ASSERT_TRUE(sent) << i;
    }
    // Atomic because the sending thread sets it while this one polls it.
    std::atomic<bool> ninth_done = false;
    std::thread ninth([&] {
        auto sent = t.rt.block_on(send_to_agent(sender, sc::daemon::local::ConnectChanged{}));
        EXPECT_TRUE(sent);
        ninth_done = true;
    });
    // Gives the ninth send time to get through if it could. Without the pause the check below
    // might pass merely because the thread hadn't started.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ninth_done) << "the ninth waits while eight wait";
    // Taking one request out makes the room that the waiting send needs. The sender still has to
    // wake up, so its flag is polled and not read at once.
    ASSERT_TRUE(t.agent().requests.try_recv());
    EXPECT_TRUE(strell_test_support::eventually([&] { return ninth_done.load(); }));
    // Joined before the receiver is torn down, so the ninth send can't meet a closed channel and
    // fail its own check.
    ninth.join();

    // The receiver gone: every send fails, and the message is dropped.
    { auto gone = std::move(t.agent().requests); }
    // The ninth message took the freed place, so the channel was full again when its receiver
    // went. The send must therefore fail at once and not wait for room that will never come.
    auto closed = t.rt.block_on(send_to_agent(sender, sc::daemon::local::Shutdown{}));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "channel closed");
}

}  // namespace
}  // namespace tarnwick::ui::commands
