#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

#include "core/platform/process_helper.hpp"
#include "tests/core/platform/proc_fixture.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::platform {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

std::chrono::milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

pid_t read_pid(const fs::path& p) {
    auto line = wait_for_line(p, 2s);
    return line ? static_cast<pid_t>(std::stol(*line)) : 0;
}

TEST(RunCommandWithTimeout, CollectsBothStreamsAndTheExitCode) {
    struct Case {
        std::string script;
        std::string out, err;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"printf hello", "hello", "", 0},
        {"printf out; printf err >&2; exit 1", "out", "err", 1},
        {"printf 'bad \\377 byte'", "bad \xEF\xBF\xBD byte", "", 0},
        {"kill -9 $$", "", "", 137},
    };
    for (const auto& c : cases) {
        auto out = run_command_with_timeout(sh(c.script), 10s);
        ASSERT_TRUE(out) << c.script;
        EXPECT_EQ(out->stdout_text, c.out) << c.script;
        EXPECT_EQ(out->stderr_text, c.err) << c.script;
        EXPECT_EQ(out->exit_code, c.code) << c.script;
        auto text = run_for_output(sh(c.script), 10s);
        EXPECT_EQ(text, c.code == 0 ? std::optional<std::string>(c.out) : std::nullopt) << c.script;
    }
}

TEST(RunCommandWithTimeout, CapturesOutputWhateverTheCommandSetAndKeepsItsInput) {
    TempDir dir;
    auto cmd = sh("cat; echo done");
    cmd.stdout_stream = Stdio::append_to(dir / "not-here");
    // Standard input stays the null device, so cat ends at once.
    auto out = run_command_with_timeout(cmd, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "done\n");
    EXPECT_EQ(read_text(dir / "not-here"), "");
}

// Upper bounds on how long a call takes leave room for a busy machine; they
// still tell a helper ended at its limit from one left to run its course.
const auto kSlack = strell_test_support::patience(1s);

TEST(RunCommandWithTimeout, EndsAHelperAndWhatItStartedAtTheLimit) {
    TempDir dir;
    const auto kid_file = dir / "kid";
    const auto started = Clock::now();
    auto out = run_command_with_timeout(sh("sleep 30 & echo $! > '" + kid_file.string() + "'; wait"), 1s);
    const auto took = since(started);
    EXPECT_FALSE(out);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + kHelperPollInterval + kSlack);
    const pid_t kid = read_pid(kid_file);
    ASSERT_GT(kid, 0);
    EXPECT_TRUE(gone_within(kid, 2s));
    reap_quietly(kid);
}

TEST(RunCommandWithTimeout, OutputLimitIsEightMebibytesPerStream) {
    auto exact = run_command_with_timeout(sh("head -c 8388608 /dev/zero"), 30s);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->stdout_text.size(), kHelperOutputLimit);
    EXPECT_FALSE(run_command_with_timeout(sh("head -c 8388609 /dev/zero"), 30s));
    EXPECT_FALSE(run_command_with_timeout(sh("head -c 8388609 /dev/zero >&2"), 30s));
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(RunCommandWithTimeout, AStreamHeldOpenUntilTheLimitGivesNothingAndEndsTheHolder) {
    TempDir dir;
    const auto kid_file = dir / "kid";
    // The helper exits at once, but what it started keeps its output open.
    const auto started = Clock::now();
    auto out = run_command_with_timeout(sh("sleep 30 & echo $! > '" + kid_file.string() + "'; echo partial"), 1s);
    const auto took = since(started);
    EXPECT_FALSE(out);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + kSlack);
    const pid_t kid = read_pid(kid_file);
    ASSERT_GT(kid, 0);
    EXPECT_TRUE(gone_within(kid, 2s));
    reap_quietly(kid);
}

TEST(RunCommandWithTimeout, AHelperEndingJustBeforeItsLimitStillGetsTheDrainGrace) {
    TempDir dir;
    const auto kid_file = dir / "kid";
    const auto exit_file = dir / "exited";
    const auto limit = 300ms;
    auto out = run_command_reporting(sh("sleep 0.25; sleep 30 & echo $! > '" + kid_file.string() +
                                        "'; date +%s%N > '" + exit_file.string() + "'"),
                                     limit);
    const auto end_ns = wall_ns();
    ASSERT_FALSE(out);
    // On a machine too busy for the runner to see the helper end before its
    // limit, the limit ended it and this case can't be shown. Otherwise the
    // runner saw the end after the helper wrote its time, so the grace runs
    // from a moment no earlier than that time.
    if (out.error().kind == HelperFailed::Kind::output_lost) {
        auto exited = wait_for_line(exit_file, 100ms);
        ASSERT_TRUE(exited);
        EXPECT_GE(end_ns - std::stoll(*exited), std::chrono::nanoseconds(kHelperDrainGrace - 5ms).count());
    } else {
        EXPECT_EQ(out.error().kind, HelperFailed::Kind::timed_out);
    }
    if (const pid_t kid = read_pid(kid_file); kid > 0) {
        EXPECT_TRUE(gone_within(kid, 2s));
        reap_quietly(kid);
    }
}

TEST(RunCommandWithTimeout, HonoursTheThreadsBlockingDeadline) {
    TempDir dir;
    const auto marker = dir / "started";
    {
        BlockingDeadlineScope passed(Clock::now() - 1ms);
        const auto t = Clock::now();
        EXPECT_FALSE(run_command_with_timeout(sh("touch '" + marker.string() + "'"), 5s));
        EXPECT_LT(since(t), kSlack);
        EXPECT_FALSE(fs::exists(marker));
        {
            BlockingDeadlineScope ahead(Clock::now() + 300ms);
            const auto t2 = Clock::now();
            EXPECT_FALSE(run_command_with_timeout(sh("sleep 5"), 5s));
            EXPECT_GE(since(t2), 280ms);
            EXPECT_LT(since(t2), 300ms + kHelperPollInterval + kSlack);
        }
        // The outer deadline is back.
        ASSERT_TRUE(blocking_deadline());
        EXPECT_LT(*blocking_deadline(), Clock::now());
    }
    EXPECT_FALSE(blocking_deadline());
    // Another thread's deadline doesn't reach this one.
    std::promise<void> set, finished;
    std::thread other([&] {
        BlockingDeadlineScope passed(Clock::now() - 1ms);
        set.set_value();
        finished.get_future().wait();
    });
    set.get_future().wait();
    auto out = run_command_with_timeout(sh("printf ok"), 5s);
    finished.set_value();
    other.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "ok");
}

TEST(RunHiddenChecked, TrueOnlyForAStartedProgramEndingWithZero) {
    EXPECT_TRUE(run_hidden_checked(Command("true")));
    EXPECT_TRUE(run_hidden_checked(Command("cat")));  // its input is the null device
    EXPECT_FALSE(run_hidden_checked(Command("false")));
    EXPECT_FALSE(run_hidden_checked(sh("exit 3")));
    EXPECT_FALSE(run_hidden_checked(Command("/nonexistent/strell-helper")));
}

TEST(WaitForProcessExit, ReturnsAtTheEndOrAtTheLimit) {
    // No such process: at once.
    auto t = Clock::now();
    wait_for_process_exit(0x7ffffff0u, 5s);
    EXPECT_LT(since(t), kSlack);

    // Still running at the limit.
    auto sleeper = spawn(Command("sleep", {"30"}));
    ASSERT_TRUE(sleeper);
    t = Clock::now();
    wait_for_process_exit(sleeper->pid(), 300ms);
    EXPECT_GE(since(t), 300ms);
    EXPECT_LT(since(t), 300ms + kSlack);
    reap_quietly(static_cast<pid_t>(sleeper->pid()));
    ASSERT_TRUE(sleeper->wait());

    // Ends meanwhile: an ended process not yet collected counts as gone.
    auto brief = spawn(Command("sleep", {"0.2"}));
    ASSERT_TRUE(brief);
    t = Clock::now();
    wait_for_process_exit(brief->pid(), 5s);
    EXPECT_LT(since(t), 200ms + kProcessExitPollInterval + kSlack);
    ASSERT_TRUE(brief->wait());
}

}  // namespace
}  // namespace strell_core::platform
