// The removal mark and the removal that outlives its process, with the real
// shell. A `sleep` child stands in for the process whose end the removal
// waits for, so that the test decides when it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/main/installed.hpp"
#include "app/uninstall/removal.hpp"
#include "core/json/record.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/state/records.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = strell_core::platform;
using namespace std::chrono_literals;
using strell_test_support::eventually;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;
using tarnwick::main::removal_mark_path;
using tarnwick::uninstall::schedule_self_removal;
using tarnwick::uninstall::SelfRemovalSettings;
using tarnwick::uninstall::write_removal_mark;

std::uint32_t my_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Looks the process up at the moment of the call, so the start time is a number only while the
// process can still be found; call it before the process ends. The object has no spaces, because
// the tests compare the file's text exactly.
std::string expected_mark(std::uint32_t pid) {
    auto facts = platform::find_process(pid);
    return "{\"pid\":" + std::to_string(pid) + ",\"started\":" + (facts ? std::to_string(facts->started) : "null") +
           "}";
}

// A mark that can't be read is recorded as a failure, with its text, and the caller goes on with
// an empty Remover. A fatal assertion isn't possible here, since those need a function that
// returns void.
strell_core::state::Remover read_mark(const fs::path& folder) {
    auto remover = strell_core::json::read_text<strell_core::state::Remover>(read_text(removal_mark_path(folder)));
    EXPECT_TRUE(remover) << read_text(removal_mark_path(folder));
    return remover ? *remover : strell_core::state::Remover{};
}

TEST(RemovalMark, NamesTheProcessAndItsStartInOneCompactObject) {
    TempDir dir{"mark"};
    // Never created: the mark is kept outside the folder it speaks of, so it can be written
    // without the folder.
    const fs::path folder = dir / "root";
    std::ostringstream err;

    ASSERT_TRUE(write_removal_mark(folder, err));
    const std::string first = read_text(removal_mark_path(folder));
    EXPECT_EQ(first, expected_mark(my_pid()));
    EXPECT_NE(first.find(",\"started\":"), std::string::npos);
    // A second mark by the same process replaces the first and reads the same, as neither the id
    // nor the start time has changed.
    ASSERT_TRUE(write_removal_mark(folder, err));
    EXPECT_EQ(read_text(removal_mark_path(folder)), first);

    // A process the table can't find: its id alone.
    auto ended = platform::spawn(platform::Command("/bin/true"));
    ASSERT_TRUE(ended);
    const std::uint32_t gone = ended->pid();
    // Has to come before the mark is written: a child that has ended but hasn't been waited for
    // keeps its id in the process table.
    ASSERT_TRUE(ended->wait());
    ASSERT_TRUE(write_removal_mark(folder, err, gone));
    EXPECT_EQ(read_text(removal_mark_path(folder)), "{\"pid\":" + std::to_string(gone) + ",\"started\":null}");
    // The stream is shared by all the calls above, so this shows that none of them warned. It also
    // has to be empty for the exact comparison below.
    EXPECT_EQ(err.str(), "");

    // Beside a folder whose parent is a file: a warning naming the folder.
    write_text(dir / "file", "x");
    EXPECT_FALSE(write_removal_mark(dir / "file" / "root", err));
    EXPECT_EQ(err.str(), "warning: could not note the removal of " + (dir / "file" / "root").string() +
                             " (Not a directory)\n");
}

// Removals are scheduled to wait for the sleeping child, whose id goes into the settings, and not
// for the test program, which has to live on to see the result. A test sets off the removal by
// calling end_scheduler.
class SelfRemoval : public ::testing::Test {
protected:
    TempDir dir{"self-removal"};
    std::ostringstream err;
    std::optional<platform::Child> scheduler;
    SelfRemovalSettings settings;

    void SetUp() override {
        // If this fails, the test body is skipped but TearDown still runs, which is why TearDown
        // first asks whether there is a scheduler.
        auto sleeper = platform::spawn(platform::Command("sleep", {"60"}));
        ASSERT_TRUE(sleeper);
        scheduler.emplace(std::move(*sleeper));
        settings.after = scheduler->pid();
        settings.helper.wait_limit = 60s;
        settings.helper.wait_poll = 20ms;
        settings.helper.pause = 20ms;
    }
    void TearDown() override {
        // A test may have ended the child already. Its id is then free for the system to give to
        // another process, so it must not be signalled again.
        if (scheduler && !scheduler->status()) end_scheduler();
    }
    // Killing alone isn't enough. The test is the parent, and until it waits for the child the
    // dead process stays in the table, where the helper could still find it.
    void end_scheduler() {
        ::kill(static_cast<pid_t>(scheduler->pid()), SIGKILL);
        (void)scheduler->wait();
    }
    static fs::path filled(const fs::path& folder) {
        write_text(folder / "state" / "session.json", "{}");
        write_text(folder / "tarnwick", "program");
        return folder;
    }
    static bool running(std::uint32_t pid) { return platform::find_process(pid).has_value(); }
};

TEST_F(SelfRemoval, TheFolderGoesOnceTheProcessHasEndedThenItsMark) {
    // The name holds what a shell would split, expand or run: a space, both kinds of quote, a
    // variable, a bracket pattern and backticks. The removal succeeds only if the path comes
    // through unchanged.
    const fs::path folder = filled(dir / "a b'c\"$HOME [x] `id`");
    schedule_self_removal(folder, err, settings);
    EXPECT_EQ(err.str(), "");

    // The mark names the helper, which reads as a living remover.
    const auto remover = read_mark(folder);
    EXPECT_NE(remover.pid, scheduler->pid());
    EXPECT_TRUE(running(remover.pid));
    EXPECT_TRUE(tarnwick::main::removal_in_progress(folder, 100ms, {10ms, 100ms, 3}));

    // Ten polls of 20 ms go by while the scheduler lives, and the folder must outlast them.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(fs::exists(folder / "tarnwick"));

    end_scheduler();
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 20s)) << "the folder stayed";
    EXPECT_TRUE(eventually([&] { return !fs::exists(removal_mark_path(folder)); }, 20s)) << "the mark stayed";
    EXPECT_TRUE(eventually([&] { return !running(remover.pid); }, 20s));
    // Only the named folder may go, not the one that contains it.
    EXPECT_TRUE(fs::exists(dir.path()));
}

TEST_F(SelfRemoval, AMarkDeletedFirstKeepsTheFolderAndAFolderGoneFirstOnlyLosesItsMark) {
    const fs::path kept = filled(dir / "kept");
    // Never filled, so this folder doesn't exist even when its removal is scheduled; that must not
    // cause a warning.
    const fs::path gone = dir / "gone";
    schedule_self_removal(kept, err, settings);
    schedule_self_removal(gone, err, settings);
    EXPECT_EQ(err.str(), "");
    const auto kept_helper = read_mark(kept).pid;
    const auto gone_helper = read_mark(gone).pid;
    EXPECT_NE(kept_helper, gone_helper);
    EXPECT_TRUE(running(kept_helper));
    EXPECT_TRUE(running(gone_helper));

    // Must happen before the scheduler ends, so that the helper finds its mark gone when it wakes.
    fs::remove(removal_mark_path(kept));
    end_scheduler();
    // Both helpers have to be finished before the folder is looked at; otherwise it might be there
    // only because its removal hadn't begun.
    EXPECT_TRUE(eventually([&] { return !running(kept_helper) && !running(gone_helper); }, 20s));
    EXPECT_TRUE(fs::exists(kept / "tarnwick"));
    EXPECT_FALSE(fs::exists(removal_mark_path(gone)));
}

TEST_F(SelfRemoval, AHelperThatCantStartLeavesTheMark) {
    const fs::path folder = filled(dir / "root");
    settings.helper.shell = dir / "no-shell";
    schedule_self_removal(folder, err, settings);
    EXPECT_EQ(err.str(), "warning: could not schedule removal of " + folder.string() + " (No such file or directory)\n");
    // The mark still names the scheduler, while a started helper is named in its own mark. So the
    // mark is first written for the process being waited for, and gets the helper's id only once
    // there is a helper.
    EXPECT_EQ(read_text(removal_mark_path(folder)), expected_mark(scheduler->pid()));
    EXPECT_TRUE(fs::exists(folder / "tarnwick"));
}

}  // namespace
