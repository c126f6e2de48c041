// The connect prompt's state: when it counts as in progress, how a late
// result may move it, what its page reads, and closing it from the page.

#include <gtest/gtest.h>

#include "app/ui/prompt/model.hpp"
#include "core/log/capture.hpp"
#include "tests/app/ui/prompt/prompt_fixture.hpp"

namespace tarnwick::ui::prompt {
namespace {

namespace sc = strell_core;
namespace cn = sc::connect;
using strell_test_support::read_text;

// Uses the shared fixture as it is. The tests put a prompt in at a chosen step and then look at
// the model's functions, or at what the page's commands answer.
class PromptModel : public strell_test_support::PromptFixture {};

TEST_F(PromptModel, BusyAtTheInProgressStepsAndAtEveryStepWhileTheWindowIsOpen) {
    EXPECT_FALSE(prompt_is_busy(*t_.app));
    // The flag is the answer expected without a window: true while the user is being asked, or
    // while an attempt, a wait or a restart is under way. With the window open, the loop expects
    // true at each of these steps.
    const std::vector<std::pair<PromptStep, bool>> steps = {
        {PromptStep::Invite, true},         {PromptStep::Connecting, true},
        {PromptStep::Connected, false},     {PromptStep::SettingsSaved, false},
        {PromptStep::Failed, false},        {PromptStep::RestartNeeded, false},
        {PromptStep::WaitingRestart, true}, {PromptStep::Restarting, true},
        {PromptStep::NoSetup, false},       {PromptStep::SessionUnavailable, false},
        {PromptStep::NeedsAttention, false},
    };
    for (const auto& [s, busy_without_window] : steps) {
        SCOPED_TRACE(step_name(s));
        open_prompt("claude", s);
        EXPECT_EQ(prompt_is_busy(*t_.app), busy_without_window);
        bubble::show_connect_prompt(*t_.app);
        ASSERT_TRUE(bubble_window());
        EXPECT_TRUE(prompt_is_busy(*t_.app));
        // Takes the window away before the next step. Left open, it would make the steps marked
        // false count as busy.
        t_.toolkit.destroy(windows::kConnectPromptLabel);
    }
}

TEST_F(PromptModel, AdvanceMovesOnlyTheSameAttemptFromTheStepItExpects) {
    open_prompt("codex", PromptStep::Connecting);
    bubble::show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    // The generation identifies the attempt. Whoever finishes work later passes back the number it
    // started with, so a result for an older prompt can be told apart.
    const std::uint64_t generation = prompt()->generation;
    // Right step but wrong generation, then right generation but wrong step. Either mismatch
    // refuses the move, leaves the reason unset and tells the page nothing.
    EXPECT_FALSE(advance_prompt(*t_.app, generation + 1, PromptStep::Connecting, PromptStep::Failed, "other"));
    EXPECT_FALSE(advance_prompt(*t_.app, generation, PromptStep::Invite, PromptStep::Failed, "other"));
    EXPECT_EQ(changes(), 0u);
    // Both match, so the step and the reason change together and the page hears of it once.
    EXPECT_TRUE(advance_prompt(*t_.app, generation, PromptStep::Connecting, PromptStep::Failed, "why"));
    EXPECT_EQ(step(), PromptStep::Failed);
    EXPECT_EQ(prompt()->reason, "why");
    EXPECT_EQ(changes(), 1u);
}

TEST_F(PromptModel, TheViewNamesTheToolItsHostAndTheAppToRestartOnlyWhileRestarting) {
    EXPECT_EQ(call("prompt_view"), "null");
    open_prompt("claude", PromptStep::WaitingRestart);
    // The answer is compared as whole text, so the order of the keys counts as well. "restart" is
    // null here because the step is WaitingRestart, not Restarting.
    EXPECT_EQ(call("prompt_view"),
              R"({"app":"claude","name":"Claude","step":"waiting_restart","lasts":"always","dont_ask":false,)"
              R"("reason":null,"restart":null,"host":null,"session":true})");
    claude_.desktop_name = "Claude";
    open_prompt("claude", PromptStep::Restarting);
    EXPECT_NE(call("prompt_view").find(R"("restart":"Claude")"), std::string::npos);
    codex_.desktop_name = "ChatGPT";
    // The third argument is the host. It fills "host" and leaves "name" as Codex; "restart" takes
    // the desktop app's name, which here is the same word.
    open_prompt("codex", PromptStep::Restarting, "ChatGPT");
    EXPECT_EQ(call("prompt_view"),
              R"({"app":"codex","name":"Codex","step":"restarting","lasts":"always","dont_ask":false,)"
              R"("reason":null,"restart":"ChatGPT","host":"ChatGPT","session":true})");
    // At Restarting, but with no desktop app, there is nothing to name, so "restart" is null
    // again.
    claude_.has_desktop_app = false;
    open_prompt("claude", PromptStep::Restarting);
    EXPECT_NE(call("prompt_view").find(R"("restart":null)"), std::string::npos);
    open_prompt("opencode", PromptStep::Invite);
    // opencode can't be connected for one session, and the page learns that from this flag.
    EXPECT_NE(call("prompt_view").find(R"("session":false)"), std::string::npos);
    // The slot does hold a prompt here, but openwhispr isn't a tool the prompt handles, so the
    // view is null as if there were none.
    open_prompt("openwhispr", PromptStep::Invite);
    EXPECT_EQ(call("prompt_view"), "null");
}

TEST_F(PromptModel, DontAskFollowsTheStoreWhenThePageAsksAgain) {
    open_prompt("codex", PromptStep::Invite);
    bubble::show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    EXPECT_NE(call("prompt_view").find(R"("dont_ask":false)"), std::string::npos);
    // The store changes after the prompt was opened. The view must read it afresh, because a value
    // copied at opening would still say false.
    ASSERT_TRUE(cn::set_dont_ask(dir_, "codex", true));
    emit_prompt_changed(*t_.app);
    // The one change comes from the emit; writing to the store doesn't tell the page by itself.
    EXPECT_EQ(changes(), 1u);
    EXPECT_NE(call("prompt_view").find(R"("dont_ask":true)"), std::string::npos);
}

TEST_F(PromptModel, ClosingFromThePageSavesTheBoxOnlyAtTheInvitation) {
    {
        SCOPED_TRACE("invite");
        // At the invitation, closing does everything at once: the box is saved, and the window and
        // the prompt both go.
        open_prompt("claude", PromptStep::Invite);
        bubble::show_connect_prompt(*t_.app);
        ASSERT_TRUE(bubble_window());
        EXPECT_EQ(call("prompt_close", R"({"dontAsk":true})"), "null");
        EXPECT_TRUE(cn::read_invitation(dir_, "claude").suppressed);
        EXPECT_FALSE(bubble_window());
        EXPECT_FALSE(prompt());
    }
    {
        SCOPED_TRACE("connected");
        open_prompt("codex", PromptStep::Connected);
        EXPECT_EQ(call("prompt_close", R"({"dontAsk":true})"), "null");
        // dontAsk was sent as true, but past the invitation the box is ignored. The prompt is
        // finished, so it is still removed.
        EXPECT_FALSE(cn::read_invitation(dir_, "codex").suppressed);
        EXPECT_FALSE(prompt());
    }
    {
        SCOPED_TRACE("waiting_restart");
        // A wait outlives its window: closing hides it, and the prompt stays at its step and
        // counts as busy.
        open_prompt("codex", PromptStep::WaitingRestart);
        bubble::show_connect_prompt(*t_.app);
        ASSERT_TRUE(bubble_window());
        EXPECT_EQ(call("prompt_close", R"({"dontAsk":false})"), "null");
        EXPECT_FALSE(bubble_window());
        EXPECT_EQ(step(), PromptStep::WaitingRestart);
        EXPECT_TRUE(prompt_is_busy(*t_.app));
    }
    {
        SCOPED_TRACE("no prompt");
        {
            // The previous case left its waiting prompt in the slot, so it is cleared by hand. The
            // inner block lets go of the mutex before the calls below, which may need the slot
            // themselves.
            auto& slot = prompt_slot();
            std::lock_guard lock(slot.mu);
            slot.prompt.reset();
        }
        bubble::show_connect_prompt(*t_.app);
        ASSERT_TRUE(bubble_window());
        // The window can be open with no prompt behind it; closing must still take it away and
        // answer null.
        EXPECT_EQ(call("prompt_close", R"({"dontAsk":true})"), "null");
        EXPECT_FALSE(bubble_window());
        EXPECT_EQ(call("prompt_check"), "null");
    }
}

}  // namespace
}  // namespace tarnwick::ui::prompt
