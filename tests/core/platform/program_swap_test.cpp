/*
 * Takes a program file through an update in a temporary folder: the staged file goes on trial
 * beside the installed one, then either takes its place or goes back to the staged path, and a
 * previous program can be restored. The fixture holds the four paths involved and writes an
 * installed and a staged program before each test, so the tests can tell by content which file
 * ended up where. One test watches the installed path from a second thread while programs are
 * swapped.
 */
#include "core/platform/program_swap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/scoped_env.hpp"

namespace strell_core::platform {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The mask 07777 drops the file type and keeps the set-id and sticky bits, so one of those set by
// mistake would show in a comparison with 0755.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ProgramSwap : public ::testing::Test {
protected:
    TempDir dir{"program-swap"};
    // Built from dir, which therefore has to stay declared before it. SetUp doesn't fill the
    // previous path; a test that needs a file there writes it.
    ProgramFiles files{dir / "tarnwick", dir / "tarnwick-staged", dir / "previous" / "tarnwick", dir / "tarnwick-trial"};

    // The two modes differ, so a test can see that going on trial makes the program executable.
    // FailuresLeaveTheInstalledProgramAsItWas also calls this by hand between its cases.
    void SetUp() override {
        write_text(files.installed, "old program");
        ::chmod(files.installed.c_str(), 0755);
        write_text(files.staged, "new program");
        ::chmod(files.staged.c_str(), 0600);  // as an extraction leaves it
    }
};

TEST_F(ProgramSwap, ATrialRunsBesideTheInstalledProgramUntilItTakesItsPlaceOrGoesAside) {
    ASSERT_TRUE(put_staged_on_trial(files));
    EXPECT_EQ(read_text(files.trial), "new program");
    EXPECT_EQ(mode_of(files.trial), 0755u);
    EXPECT_FALSE(fs::exists(files.staged));
    EXPECT_EQ(read_text(files.installed), "old program");

    // Failed: it goes aside as the staged file, over an older one.
    write_text(files.staged, "an older update's program");
    ASSERT_TRUE(take_trial_program_off(files));
    // The program is back under the staged path with its content intact, which is why it can go on
    // trial a second time below.
    EXPECT_EQ(read_text(files.staged), "new program");
    EXPECT_FALSE(fs::exists(files.trial));
    EXPECT_EQ(read_text(files.installed), "old program");

    // Confirmed: it takes the installed program's place.
    ASSERT_TRUE(put_staged_on_trial(files));
    ASSERT_TRUE(install_trial_program(files));
    EXPECT_EQ(read_text(files.installed), "new program");
    EXPECT_EQ(mode_of(files.installed), 0755u);
    EXPECT_FALSE(fs::exists(files.trial));
}

// An earlier version's update left the new version installed and the old
// one in previous/.
TEST_F(ProgramSwap, RestorePutsThePreviousProgramBack) {
    write_text(files.installed, "new program");
    write_text(files.previous, "old program");
    ::chmod(files.previous.c_str(), 0755);
    // With the staged path empty, the content found there afterwards can only be the installed
    // program that the restore moved out of the way.
    fs::remove(files.staged);
    ASSERT_TRUE(restore_previous_program(files));
    EXPECT_EQ(read_text(files.staged), "new program");
    EXPECT_EQ(read_text(files.installed), "old program");
    EXPECT_EQ(mode_of(files.installed), 0755u);
    EXPECT_FALSE(fs::exists(files.previous));
}

TEST_F(ProgramSwap, FailuresLeaveTheInstalledProgramAsItWas) {
    // arrange and act are plain function pointers, so the lambdas below can't capture and get the
    // paths as an argument.
    struct Case {
        const char* name;
        void (*arrange)(const ProgramFiles&);
        Result<void> (*act)(const ProgramFiles&);
    };
    const std::vector<Case> cases = {
        {"trial without a staged file", [](const ProgramFiles& f) { fs::remove(f.staged); }, put_staged_on_trial},
        {"trial with a folder as the staged file",
         [](const ProgramFiles& f) {
             // The staged file has to go first, since no folder can be created where a file
             // stands.
             fs::remove(f.staged);
             fs::create_directories(f.staged);
         },
         put_staged_on_trial},
        {"trial with a folder in its place",
         [](const ProgramFiles& f) { fs::create_directories(f.trial / "inside"); }, put_staged_on_trial},
        {"install without a program on trial", [](const ProgramFiles&) {}, install_trial_program},
        {"restore without a previous program", [](const ProgramFiles&) {}, restore_previous_program},
        {"restore with a folder as the previous program",
         [](const ProgramFiles& f) { fs::create_directories(f.previous / "inside"); }, restore_previous_program},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may leave folders where the next one needs files, so each starts from an emptied
        // folder. Only the content goes: dir itself stays, as the paths in files point into it.
        for (const auto& left : fs::directory_iterator(dir.path())) fs::remove_all(left.path());
        SetUp();
        c.arrange(files);
        auto result = c.act(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
        EXPECT_EQ(read_text(files.installed), "old program");
        EXPECT_EQ(mode_of(files.installed), 0755u);
        // Nothing of the failed restore is left beside the program in place.
        if (c.act == restore_previous_program) {
            // SetUp had written a staged file, so a failed restore is expected to leave that path
            // empty, not just to add nothing to it.
            EXPECT_FALSE(fs::exists(files.staged));
        }
    }
}

TEST_F(ProgramSwap, InstalledPathNeverGoesMissing) {
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<long> looks{0};
    // Looks without a pause until done is set. A swap that removed the old file before putting the
    // new one in place would leave a gap that access can hit.
    std::thread watcher([&] {
        while (!done.load()) {
            if (::access(files.installed.c_str(), F_OK) != 0) ++missing;
            ++looks;
        }
    });
    // Each round installs a new program through its trial, and an earlier
    // version's layout restores the one before.
    for (int round = 0; round < 40; ++round) {
        write_text(files.staged, "program " + std::to_string(round));
        ASSERT_TRUE(put_staged_on_trial(files)) << round;
        fs::create_directories(files.previous.parent_path());
        // A hard link fills the previous path while the installed one stays where it is; moving
        // the file there would itself open the gap the watcher looks for.
        ASSERT_EQ(::link(files.installed.c_str(), files.previous.c_str()), 0) << round;
        ASSERT_TRUE(install_trial_program(files)) << round;
        // Round 0 ends with "old program" installed again and "program 0" staged. The restore also
        // clears the previous path, without which the next round's link would fail because the
        // name exists.
        ASSERT_TRUE(restore_previous_program(files)) << round;
    }
    done = true;
    watcher.join();
    // The number of looks tells how closely the path was watched when a gap is reported.
    EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
    EXPECT_EQ(read_text(files.installed), "old program");
    EXPECT_EQ(read_text(files.staged), "program 39");
}

TEST_F(ProgramSwap, KeepsACopyWhereTheFileSystemCannotLink) {
    // The kept program on another file system: no hard link reaches it.
    struct stat here {}, shm {};
    // Differing st_dev values mean different file systems. If both folders share one, a link would
    // work and the test would show nothing.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to keep the program on";
    TempDir other{"/dev/shm/program-swap"};
    // Only the staged path moves to the other file system. The restore has to keep the installed
    // program there, and as neither a link nor a rename crosses file systems, its bytes must be
    // copied.
    files.staged = other / "tarnwick-staged";
    write_text(files.installed, "new program");
    write_text(files.previous, "old program");
    ASSERT_TRUE(restore_previous_program(files));
    EXPECT_EQ(read_text(files.staged), "new program");
    EXPECT_EQ(read_text(files.installed), "old program");
}

}  // namespace
}  // namespace strell_core::platform
