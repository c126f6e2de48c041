// Which window may call which command: the resolved table, and the bridge's
// refusals before any command code runs.

#include <gtest/gtest.h>

#include <set>

#include "app/ui/commands/page_call.hpp"
#include "app/ui/commands/permissions.hpp"
#include "tests/support/desktop_ui.hpp"

namespace tarnwick::ui::commands {
namespace {

// Written out by hand rather than taken from the table, so that a change of the prompt's grants
// fails the test until this list is changed as well.
const std::set<std::string> kPromptCommands = {
    "bubble_fit",   "open_preferences", "prompt_view",    "prompt_connect", "prompt_save",
    "prompt_back",  "prompt_check",     "prompt_restart", "prompt_not_now", "prompt_close",
};

TEST(Permissions, FramedWindowsCallEveryCommandAndThePromptOnlyItsOwn) {
    // The loop sees only the entries that exist, so a command missing from the table would go
    // unnoticed without this count.
    ASSERT_EQ(permission_table().size(), kPageCommandCount);
    for (const auto& entry : permission_table()) {
        const std::string command(entry.command);
        EXPECT_TRUE(command_allowed("preferences", command)) << command;
        EXPECT_TRUE(command_allowed("setup", command)) << command;
        // Compares two truths, so it fails both when a listed command is refused and when an
        // unlisted one is allowed.
        EXPECT_EQ(command_allowed("connect-prompt", command), kPromptCommands.count(command) == 1) << command;
        // The prompt's commands come from two grants.
        EXPECT_EQ(entry.windows.size(), kPromptCommands.count(command) ? 2u : 1u) << command;
        // Labels match whole and by case; even one blank at the end makes a stranger.
        for (const char* stranger : {"Preferences", "SETUP", "connect-Prompt", "bubble", "", "preferences "})
            EXPECT_FALSE(command_allowed(stranger, command)) << stranger << " " << command;
    }
    EXPECT_FALSE(command_allowed("preferences", "Status"));
    EXPECT_FALSE(command_allowed("preferences", "plugin:event|listen"));
}

TEST(Permissions, TheBridgeRefusesBeforeTheCommandRuns) {
    strell_test_support::TestUi t;
    struct Case {
        std::string window, name, answer;
    };
    // An unknown command gets the same wording as a forbidden one, so the answer doesn't tell a
    // page which commands exist.
    const std::vector<Case> cases = {
        {"connect-prompt", "status", "Command status not allowed by ACL"},
        {"connect-prompt", "set_serving", "Command set_serving not allowed by ACL"},
        {"preferences", "Status", "Command Status not allowed by ACL"},
        {"Preferences", "status", "Command status not allowed by ACL"},
        {"preferences", "no_such_command", "Command no_such_command not allowed by ACL"},
        // Granted and dispatched: the body answers that no prompt is open.
        {"setup", "prompt_save", "no connection prompt"},
    };
    for (const auto& c : cases) {
        // One body serves all the cases and carries arguments for several commands, so that a
        // refusal comes from the window and the name.
        auto answer = t.call(c.window, c.name, R"({"pipelineId":"p1","serve":true,"tool":"codex"})");
        ASSERT_FALSE(answer) << c.window << " " << c.name;
        EXPECT_EQ(answer.error(), c.answer);
    }
    // The prompt's own command gets through, and "null" says that no prompt is open. An error
    // would turn into "refused" and fail.
    EXPECT_EQ(t.call("connect-prompt", "prompt_view", "{}").value_or("refused"), "null");
    // An empty queue shows that none of the calls above reached the agent.
    EXPECT_FALSE(t.agent().requests.try_recv());

    // A page from anywhere but the app's origin, whatever its window.
    for (const char* uri : {"https://example.com/app.html", "strell://app.other/app.html", "about:blank", ""}) {
        // Window and command are a granted pair, so only the page's address can be the reason for
        // the refusal.
        auto answer = t.call_from(uri, "preferences", "status", "{}");
        ASSERT_FALSE(answer) << uri;
        EXPECT_EQ(answer.error(), "Command status not allowed by ACL") << uri;
    }
}

}  // namespace
}  // namespace tarnwick::ui::commands
