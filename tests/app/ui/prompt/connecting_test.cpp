// Connecting from the prompt: the outcome an attempt reaches, what it
// writes, the waits that move the prompt on later, and the notice the agent
// gets after every attempt.

#include <gtest/gtest.h>

#include <thread>

#include "app/ui/prompt/connecting.hpp"
#include "core/connect/app_sessions.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/used.hpp"
#include "core/log/capture.hpp"
#include "tests/app/ui/prompt/prompt_fixture.hpp"

namespace tarnwick::ui::prompt {
namespace {

namespace sc = strell_core;
namespace cn = sc::connect;
using sc::daemon::status::Phase;
using namespace std::chrono_literals;

// Adds short forms for the connect command, the number of connect records and a recorded use of
// the gateway, which is what lets a waiting prompt reach Connected.
class PromptConnect : public strell_test_support::PromptFixture {
protected:
    // connect("session") sends {"lasts":"session","dontAsk":false}. The word is pasted in without
    // escaping, so pass plain words.
    std::string connect(const std::string& lasts, bool dont_ask = false) {
        return call("prompt_connect",
                    R"({"lasts":")" + lasts + R"(","dontAsk":)" + (dont_ask ? "true" : "false") + "}");
    }
    // A listing that fails counts as 0, the same as an empty one.
    std::size_t records() {
        auto listed = cn::list_connect_records(dir_);
        return listed ? listed->size() : 0;
    }
    void used(std::string_view app) { ASSERT_TRUE(cn::record_app_use(dir_, app, 1'700'000'000)); }
};

// Follows a tool that is running from the first click to the end: RestartNeeded, WaitingRestart
// once saved, SettingsSaved once its process ends, and Connected once it uses the gateway.
TEST_F(PromptConnect, ARunningToolNeedsARestartThenSavingWaitsForItsProcessesToEnd) {
    serve_qwen();
    auto claude = start(claude_);
    open_prompt("claude", PromptStep::Invite);
    EXPECT_EQ(connect("always", true), "null");
    EXPECT_EQ(step(), PromptStep::RestartNeeded);
    // Stopping at RestartNeeded leaves the tool's settings untouched, though the ticked box is
    // already stored and the agent already has its notice.
    EXPECT_EQ(claude_.connects, 0);
    EXPECT_TRUE(cn::read_invitation(dir_, "claude").suppressed);
    EXPECT_EQ(notices(), 1);

    EXPECT_EQ(call("prompt_save"), "null");
    EXPECT_EQ(step(), PromptStep::WaitingRestart);
    EXPECT_EQ(claude_.connects, 1);
    EXPECT_TRUE(cn::read_invitation(dir_, "claude").suppressed) << "saving leaves the box alone";
    const auto marks = prompt()->processes;
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].pid, claude->pid());
    // The mark pairs the id with the start time, so that another process given the same id later
    // isn't taken for this one.
    EXPECT_EQ(marks[0].started, sc::platform::find_process(claude->pid())->started);
    // Still the one notice from the connect above; the save has added none.
    EXPECT_EQ(notices(), 1);

    claude.reset();
    EXPECT_TRUE(reaches(PromptStep::SettingsSaved));
    // Recorded only after SettingsSaved was seen. Recorded earlier, the wait could settle straight
    // at Connected and the step before it would be missed.
    used("claude");
    EXPECT_TRUE(reaches(PromptStep::Connected));
}

// With no process to wait for, connecting goes straight to SettingsSaved. The recorded use then
// moves the prompt on without another command from the page.
TEST_F(PromptConnect, AToolThatIsntRunningIsConnectedOnceItUsesTheGateway) {
    serve_qwen();
    open_prompt("opencode", PromptStep::Invite);
    EXPECT_EQ(connect("always"), "null");
    EXPECT_EQ(step(), PromptStep::SettingsSaved);
    used("opencode");
    EXPECT_TRUE(reaches(PromptStep::Connected));
    EXPECT_EQ(notices(), 1);
}

TEST_F(PromptConnect, CodexInsideChatGptIsConnectedByItsOwnUse) {
    serve_qwen();
    // The host decides which use counts: inside ChatGPT it is "codex:chatgpt", and plain "codex"
    // belongs to the command line.
    open_prompt("codex", PromptStep::Invite, "ChatGPT");
    EXPECT_EQ(connect("always"), "null");
    EXPECT_EQ(step(), PromptStep::SettingsSaved);
    used("codex");
    // Many checks later, the command line's use still doesn't count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(step(), PromptStep::SettingsSaved);
    used("codex:chatgpt");
    EXPECT_TRUE(reaches(PromptStep::Connected));
}

TEST_F(PromptConnect, ASessionConnectionNeedsASessionThatNeedsNoRestart) {
    serve_qwen();
    {
        SCOPED_TRACE("claude running");
        // The process lives as long as this block, so the loop below finds claude not running.
        auto claude = start(claude_);
        open_prompt("claude", PromptStep::Invite);
        EXPECT_EQ(connect("session"), "null");
        EXPECT_EQ(step(), PromptStep::SessionUnavailable);
    }
    for (const std::string app : {"claude", "opencode"}) {
        SCOPED_TRACE(app + " not running");
        open_prompt(app, PromptStep::Invite);
        EXPECT_EQ(connect("session"), "null");
        EXPECT_EQ(step(), PromptStep::SessionUnavailable);
    }
    {
        SCOPED_TRACE("opencode running: its sessions can't be told apart");
        auto opencode = start(opencode_);
        open_prompt("opencode", PromptStep::Invite);
        EXPECT_EQ(connect("session"), "null");
        EXPECT_EQ(step(), PromptStep::SessionUnavailable);
    }
    EXPECT_EQ(claude_.connects + opencode_.connects, 0);
    // One notice from the first block, two from the loop and one from opencode: attempts that
    // wrote nothing are reported too.
    EXPECT_EQ(notices(), 4);

    SCOPED_TRACE("a session that takes the change at once");
    // With this off, a running codex doesn't call for a restart, so its live process can take a
    // session connection.
    codex_.running_counts = false;
    auto codex = start(codex_);
    open_prompt("codex", PromptStep::Invite);
    EXPECT_EQ(connect("session"), "null");
    EXPECT_EQ(step(), PromptStep::SettingsSaved);
    EXPECT_EQ(prompt()->lasts, Lasts::Session);
    // The sessions are loaded under their lock, which stays held until the test ends.
    std::lock_guard lock(cn::app_sessions_lock());
    const auto sessions = cn::load_app_sessions(dir_);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].app, "codex");
    ASSERT_EQ(sessions[0].processes.size(), 1u);
    // The record names the running process, which ties the connection to that session and not just
    // to the app.
    EXPECT_EQ(sessions[0].processes[0].pid, codex->pid());
}

TEST_F(PromptConnect, ASessionThatCantBeRecordedIsUndone) {
    serve_qwen();
    codex_.running_counts = false;
    auto codex = start(codex_);
    // A directory with something in it stands where the sessions file belongs, so the session
    // can't be recorded.
    std::filesystem::create_directories(dir_ / cn::kSessionsFile / "x");
    sc::log::Capture logs{{"tarnwick::ui::prompt"}};
    open_prompt("codex", PromptStep::Invite);
    EXPECT_EQ(connect("session"), "null");
    EXPECT_EQ(step(), PromptStep::Failed);
    // The settings had been written by the time recording failed, so they are taken back with one
    // disconnect, and the prompt can say Failed.
    EXPECT_EQ(codex_.disconnects, 1);
    EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "session not recorded; disconnecting", {{"app", "codex"}}))
        << logs.text();

    // When the disconnect fails as well, the tool may be left with the new settings, so the
    // outcome is NeedsAttention instead of Failed.
    codex_.disconnect_fails = true;
    open_prompt("codex", PromptStep::Invite);
    EXPECT_EQ(connect("session"), "null");
    EXPECT_EQ(step(), PromptStep::NeedsAttention);
}

TEST_F(PromptConnect, NothingIsWrittenWithoutSetUpOrAModel) {
    open_prompt("opencode", PromptStep::Invite);
    // Serving but without a model; the second case has the model but still needs setup. Either
    // lack ends at NoSetup before the tool is touched.
    set_phase(Phase::Serving);
    EXPECT_EQ(connect("always"), "null");
    EXPECT_EQ(step(), PromptStep::NoSetup);
    serve_qwen(Phase::NeedsSetup);
    open_prompt("opencode", PromptStep::Invite);
    EXPECT_EQ(connect("always"), "null");
    EXPECT_EQ(step(), PromptStep::NoSetup);
    EXPECT_EQ(opencode_.connects, 0);
    EXPECT_EQ(records(), 0u);
}

TEST_F(PromptConnect, FailuresAreFailedUnlessTheUndoFailedToo) {
    serve_qwen();
    sc::log::Capture logs{{"tarnwick::ui::prompt"}};
    opencode_.fail_connect("disk full");
    open_prompt("opencode", PromptStep::Invite);
    EXPECT_EQ(connect("always"), "null");
    EXPECT_EQ(step(), PromptStep::Failed);
    // The error text goes to the log alone; the prompt gets no reason from it.
    EXPECT_EQ(prompt()->reason, std::nullopt);
    EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "app not connected from the prompt",
                              {{"app", "opencode"}, {"error", "disk full"}}))
        << logs.text();
    // The added words about putting things back are the whole difference between the two attempts,
    // and they turn Failed into NeedsAttention. The prompt isn't reopened, so this also covers
    // connecting again from Failed.
    opencode_.fail_connect("disk full; putting things back also failed");
    EXPECT_EQ(connect("always"), "null") << "a retry from failed";
    EXPECT_EQ(step(), PromptStep::NeedsAttention);
    EXPECT_EQ(notices(), 2);
}

TEST_F(PromptConnect, AnAttemptUnderWayIsNeitherRepeatedNorStoppedByClosing) {
    serve_qwen();
    open_prompt("opencode", PromptStep::Invite);
    bubble::show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    // Keeps the first attempt inside its connect, so it has to run in the background while the
    // test sends more commands.
    opencode_.hold_connect = true;
    auto first = t_.start_call("connect-prompt", "prompt_connect", R"({"lasts":"always","dontAsk":false})");
    // Waits until the attempt is inside the tool's connect, so the commands below really meet one
    // under way.
    ASSERT_TRUE(strell_test_support::eventually([&] { return opencode_.connects == 1; }, 60s));
    EXPECT_EQ(step(), PromptStep::Connecting);
    const auto generation = prompt()->generation;
    EXPECT_EQ(connect("always"), "null");
    // A new attempt would show as a new generation. The same number here, and a single connect at
    // the end, show that the second click was dropped.
    EXPECT_EQ(prompt()->generation, generation);

    // Closing during an attempt takes away the window only; the prompt stays, still counts as
    // busy, and is there to receive the result.
    EXPECT_EQ(call("prompt_close", R"({"dontAsk":true})"), "null");
    EXPECT_FALSE(bubble_window());
    EXPECT_EQ(step(), PromptStep::Connecting);
    EXPECT_TRUE(prompt_is_busy(*t_.app));
    opencode_.hold_connect = false;
    EXPECT_EQ(answer_of(first.get()), "null");
    EXPECT_EQ(step(), PromptStep::SettingsSaved) << "the attempt moved the prompt on";
    EXPECT_EQ(opencode_.connects, 1);
    // With the attempt over, the same command also removes the prompt.
    EXPECT_EQ(call("prompt_close", R"({"dontAsk":false})"), "null");
    EXPECT_FALSE(prompt());
}

// Runs the fixture with a restart wait of 300 ms, so that reaching the limit takes a moment and
// not the usual wait.
class PromptConnectShortWait : public strell_test_support::PromptFixture {
protected:
    // Static because its result is handed to the base constructor, before this object's own part
    // exists.
    static ShellSettings short_wait() {
        auto s = shrunk();
        s.prompt.restart_wait_limit = 300ms;
        return s;
    }
    PromptConnectShortWait() : PromptFixture(short_wait()) {}
};

TEST_F(PromptConnectShortWait, ProcessesThatNeverEndSettleTheConnectionAfterTheWait) {
    serve_qwen();
    // Held to the end of the test, so the process can't be what ends the wait; that leaves the
    // limit.
    auto claude = start(claude_);
    open_prompt("claude", PromptStep::RestartNeeded);
    EXPECT_EQ(call("prompt_save"), "null");
    EXPECT_EQ(step(), PromptStep::WaitingRestart);
    EXPECT_TRUE(reaches(PromptStep::SettingsSaved));
}

}  // namespace
}  // namespace tarnwick::ui::prompt
