// The preferences page in the real window against the stand-in agent: a
// model's serving button reaches the agent's channel, and the snapshot that
// confirms it redraws the button.

#include <gtest/gtest.h>

#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "tests/app/ui/shell/shell_fixture.hpp"

namespace {

using namespace shell_fixture;
namespace sc = strell_core;

// The snapshot goes through the daemon's own writer and is parsed back, so the page gets the
// fields as that writer spells them. Two calls differ in the model's serving flag, which is what
// the button has to follow.
json::value snapshot_with_p1(bool serving) {
    auto s = sc::daemon::default_status_snapshot(false);
    sc::daemon::status::ModelView m;
    m.pipeline_id = "p1";
    m.model_name = "p1.gguf";
    m.display_name = "Model one";
    m.installed = true;
    m.serving = serving;
    m.size_bytes = 1000;
    s.models = {m};
    std::string text;
    sc::daemon::status::write_status_snapshot(s, text);
    return json::parse(text);
}

// Labels are joined with "|", so comparing with a single label also proves that there is just one
// action button. An empty string means either no button yet or a page that couldn't be read, and
// the callers' waits retry on both.
std::string buttons(ShellRun& shell) {
    try {
        return std::string(shell
                               .eval("preferences",
                                     "return [...document.querySelectorAll('.model-row button.action')]"
                                     ".map((b) => b.firstChild.textContent).join('|');")
                               .as_string());
    } catch (const std::exception&) {
        return "";
    }
}

TEST(ShellPreferences, StartServingReachesTheAgentAndItsSnapshotTurnsTheButton) {
    ShellRun shell(with_session());
    ASSERT_TRUE(shell.call({{"op", "publish"}, {"snapshot", snapshot_with_p1(false)}}).at("ok").as_bool());
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    ASSERT_TRUE(shell.eventually([&] { return buttons(shell) == "Start serving"; })) << buttons(shell);

    shell.eval("preferences", "document.querySelector('.model-row button.action').click();");
    auto request = shell.wait_request("SetServing");
    // Stops here when no request came, since the next lines dereference it.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("pipeline_id").as_string(), "p1");
    EXPECT_TRUE(request->at("serve").as_bool());

    // The test plays the agent's part: after the request, it publishes the snapshot that says the
    // model serves, and the label is expected to turn from that.
    ASSERT_TRUE(shell.call({{"op", "publish"}, {"snapshot", snapshot_with_p1(true)}}).at("ok").as_bool());
    EXPECT_TRUE(shell.eventually([&] { return buttons(shell) == "Stop serving"; })) << buttons(shell);
}

}  // namespace
