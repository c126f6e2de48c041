// The prompt's own commands from its page: back, check, restart, "Not now",
// and what each answers without a prompt.

#include <gtest/gtest.h>

#include "app/ui/prompt/connecting.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/used.hpp"
#include "tests/app/ui/prompt/prompt_fixture.hpp"

namespace tarnwick::ui::prompt {
namespace {

namespace sc = strell_core;
namespace cn = sc::connect;
using namespace std::chrono_literals;

// Adds two helpers to the shared fixture. One opens a prompt with its window up, so a test can
// tell what happens to the window from what happens to the prompt. The other swaps the processes a
// prompt waits for.
class PromptCommands : public strell_test_support::PromptFixture {
protected:
    // A failed ASSERT here returns from this helper alone; the calling test carries on.
    void open_with_window(const std::string& app, PromptStep s) {
        open_prompt(app, s);
        bubble::show_connect_prompt(*t_.app);
        ASSERT_TRUE(bubble_window());
    }
    // Needs an open prompt, because slot.prompt is dereferenced without a check. Call it after
    // open_prompt, which puts in a new prompt.
    void set_marks(std::vector<ProcessMark> marks) {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        slot.prompt->processes = std::move(marks);
    }
};

// The slot is empty throughout. Connect, save and restart report that as an error text, while
// back, check and "Not now" answer null.
TEST_F(PromptCommands, WithoutAPromptTheAttemptsSaySoAndTheRestDoNothing) {
    EXPECT_EQ(call("prompt_connect", R"({"lasts":"always","dontAsk":true})"), "error: no connection prompt");
    EXPECT_EQ(call("prompt_save"), "error: no connection prompt");
    EXPECT_EQ(call("prompt_restart"), "error: no connection prompt");
    for (const char* name : {"prompt_back", "prompt_check"}) EXPECT_EQ(call(name), "null") << name;
    EXPECT_EQ(call("prompt_not_now", R"({"dontAsk":true})"), "null");
    // Two of the calls carried dontAsk true, yet no invitations file may appear: with no prompt
    // there is no app to save the box under.
    EXPECT_FALSE(std::filesystem::exists(dir_ / cn::kInvitationsFile));
    EXPECT_EQ(notices(), 0);
}

TEST_F(PromptCommands, BackReturnsToTheInvitationAndAlwaysTellsThePage) {
    open_with_window("claude", PromptStep::Invite);
    EXPECT_EQ(call("prompt_back"), "null");
    EXPECT_EQ(step(), PromptStep::Invite);
    // The step was Invite before and after, so this one change shows that the page is told even
    // when nothing moved.
    EXPECT_EQ(changes(), 1u);
    for (const PromptStep from : {PromptStep::RestartNeeded, PromptStep::SessionUnavailable}) {
        open_prompt("claude", from);
        EXPECT_EQ(call("prompt_back"), "null");
        EXPECT_EQ(step(), PromptStep::Invite) << step_name(from);
    }
    // Back doesn't leave Failed. The answer is null here too, so the page can't learn from it
    // whether the step changed.
    open_prompt("claude", PromptStep::Failed);
    EXPECT_EQ(call("prompt_back"), "null");
    EXPECT_EQ(step(), PromptStep::Failed);
}

TEST_F(PromptCommands, NotNowCountsARefusalAndSavesTheBoxWhateverTheStep) {
    // The box starts out ticked so that dontAsk false has something to clear. This shows that the
    // value is written as given, not just switched on.
    ASSERT_TRUE(cn::set_dont_ask(dir_, "codex", true));
    open_with_window("codex", PromptStep::Failed);
    EXPECT_EQ(call("prompt_not_now", R"({"dontAsk":false})"), "null");
    auto record = cn::read_invitation(dir_, "codex");
    EXPECT_EQ(record.refusals, 1u);
    EXPECT_FALSE(record.suppressed);
    EXPECT_FALSE(prompt());
    EXPECT_FALSE(bubble_window());

    // At Failed the prompt went away with its window. At Connecting the refusal still counts, from
    // 1 to 2, and the window closes, but the prompt stays for the attempt to finish.
    open_with_window("codex", PromptStep::Connecting);
    EXPECT_EQ(call("prompt_not_now", R"({"dontAsk":false})"), "null");
    EXPECT_EQ(cn::read_invitation(dir_, "codex").refusals, 2u);
    EXPECT_FALSE(bubble_window());
    EXPECT_EQ(step(), PromptStep::Connecting) << "the attempt goes on";
}

TEST_F(PromptCommands, CheckSettlesOnlyOnceTheRecordedProcessesAreGone) {
    serve_qwen();
    auto claude = start(claude_);
    open_prompt("claude", PromptStep::WaitingRestart);
    const std::uint32_t pids[] = {claude->pid()};
    // The marks describe the live process, so the first check finds it still running and leaves
    // the step alone.
    set_marks(marks_for(pids));
    EXPECT_EQ(call("prompt_check"), "null");
    EXPECT_EQ(step(), PromptStep::WaitingRestart);

    // The same id with another start time is another process.
    auto other = marks_for(pids);
    // Moving the start time by 1 makes the mark differ from the running process although the id
    // matches. The recorded process then counts as gone, which keeps a reused id from prolonging
    // the wait.
    other[0].started = *other[0].started + 1;
    set_marks(other);
    // The use is recorded before the check, so the prompt settles straight at Connected instead of
    // stopping at SettingsSaved.
    ASSERT_TRUE(cn::record_app_use(dir_, "claude", 1));
    EXPECT_EQ(call("prompt_check"), "null");
    EXPECT_EQ(step(), PromptStep::Connected) << "used.json names it already";
}

TEST_F(PromptCommands, RestartRunsTheJobOnceAndReturnsToTheWaitWithItsText) {
    serve_qwen();
    // Neither Invite nor Restarting starts the job: the answer is null, with no change and no
    // notice. The Restarting case below is what keeps a second click from running it twice.
    open_with_window("claude", PromptStep::Invite);
    EXPECT_EQ(call("prompt_restart"), "null");
    EXPECT_EQ(step(), PromptStep::Invite);
    EXPECT_EQ(changes(), 0u);

    open_prompt("claude", PromptStep::Restarting);
    EXPECT_EQ(call("prompt_restart"), "null");
    EXPECT_EQ(step(), PromptStep::Restarting);
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(notices(), 0);

    auto claude = start(claude_);
    open_prompt("claude", PromptStep::WaitingRestart);
    const std::uint32_t pids[] = {claude->pid()};
    set_marks(marks_for(pids));
    EXPECT_EQ(call("prompt_restart"), "null");
    EXPECT_EQ(step(), PromptStep::WaitingRestart);
    EXPECT_EQ(prompt()->reason, "Desktop closed with the connection saved, but didn't open again. Open it yourself.");
    // The step ends where it began, so the count shows the trip: one change into Restarting and
    // one back to WaitingRestart.
    EXPECT_EQ(changes(), 2u);
    EXPECT_EQ(notices(), 1);
    // Its wait settles once the old process has gone.
    claude.reset();
    // No use of claude has been recorded, so the wait ends at SettingsSaved and not at Connected.
    EXPECT_TRUE(reaches(PromptStep::SettingsSaved));

    // With no desktop app to reopen, the prompt keeps waiting and carries the explanation as its
    // reason; the command itself still answers null.
    claude_.has_desktop_app = false;
    open_prompt("claude", PromptStep::WaitingRestart);
    EXPECT_EQ(call("prompt_restart"), "null");
    EXPECT_EQ(step(), PromptStep::WaitingRestart);
    EXPECT_EQ(prompt()->reason, "This app can't be restarted from Strell.");
}

TEST_F(PromptCommands, ARestartThatEndsAfterThePromptMovedOnChangesNothingButStillTellsTheAgent) {
    serve_qwen();
    // A change held for claude gives the restart something to apply, and hold_apply stops the job
    // in the middle of it, leaving time to replace the prompt.
    sc::state::Pending held;
    held.id = "1-1";
    held.tool = "claude";
    held.change = sc::state::PendingConnect{};
    ASSERT_TRUE(cn::save_waiting_change(dir_, held));
    claude_.hold_apply = true;
    open_with_window("claude", PromptStep::WaitingRestart);
    // Started in the background, since a plain call would not return while the apply is held.
    auto restart = t_.start_call("connect-prompt", "prompt_restart", "{}");
    // The prompt may be replaced only after the job has reached the apply. Replaced sooner, it
    // could be the new prompt that the restart acts on.
    ASSERT_TRUE(strell_test_support::eventually([&] { return claude_.applies == 1; }, 60s)) << "the held change is made";
    EXPECT_EQ(step(), PromptStep::Restarting);
    open_prompt("claude", PromptStep::Invite);  // a new offer took its place
    claude_.hold_apply = false;
    EXPECT_EQ(answer_of(restart.get()), "null");
    EXPECT_EQ(step(), PromptStep::Invite);
    // The late result must not write its text on the new offer, as it does when the prompt is
    // still its own.
    EXPECT_EQ(prompt()->reason, std::nullopt);
    EXPECT_EQ(notices(), 1);
}

}  // namespace
}  // namespace tarnwick::ui::prompt
