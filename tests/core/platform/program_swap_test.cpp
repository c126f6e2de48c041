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

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ProgramSwap : public ::testing::Test {
protected:
    TempDir dir{"program-swap"};
    ProgramFiles files{dir / "tarnwick", dir / "tarnwick-staged", dir / "previous" / "tarnwick"};

    void SetUp() override {
        write_text(files.installed, "old program");
        ::chmod(files.installed.c_str(), 0755);
        write_text(files.staged, "new program");
        ::chmod(files.staged.c_str(), 0600);  // as an extraction leaves it
    }
};

TEST_F(ProgramSwap, SwapKeepsTheOldProgramAndRestorePutsItBack) {
    write_text(files.previous, "an older update's program");
    ASSERT_TRUE(swap_in_staged_program(files));
    EXPECT_EQ(read_text(files.previous), "old program");
    EXPECT_EQ(read_text(files.installed), "new program");
    EXPECT_EQ(mode_of(files.installed), 0755u);
    EXPECT_FALSE(fs::exists(files.staged));

    ASSERT_TRUE(restore_previous_program(files));
    EXPECT_EQ(read_text(files.staged), "new program");
    EXPECT_EQ(read_text(files.installed), "old program");
    EXPECT_EQ(mode_of(files.installed), 0755u);
    EXPECT_FALSE(fs::exists(files.previous));
}

TEST_F(ProgramSwap, FailuresLeaveTheInstalledProgramAsItWas) {
    struct Case {
        const char* name;
        void (*arrange)(const ProgramFiles&);
        Result<void> (*act)(const ProgramFiles&);
        bool staged_untouched;  // the failure came before anything else
    };
    const std::vector<Case> cases = {
        {"swap without a staged file", [](const ProgramFiles& f) { fs::remove(f.staged); }, swap_in_staged_program,
         false},
        {"swap with a folder as the staged file",
         [](const ProgramFiles& f) {
             fs::remove(f.staged);
             fs::create_directories(f.staged);
         },
         swap_in_staged_program, false},
        {"swap with a file where the previous folder goes",
         [](const ProgramFiles& f) { write_text(f.previous.parent_path(), "in the way"); }, swap_in_staged_program,
         true},
        {"restore without a previous program", [](const ProgramFiles&) {}, restore_previous_program, false},
        {"restore with a folder as the previous program",
         [](const ProgramFiles& f) { fs::create_directories(f.previous / "inside"); }, restore_previous_program,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& left : fs::directory_iterator(dir.path())) fs::remove_all(left.path());
        SetUp();
        c.arrange(files);
        const bool previous_in_place = fs::exists(files.previous);
        auto result = c.act(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
        EXPECT_EQ(read_text(files.installed), "old program");
        EXPECT_EQ(mode_of(files.installed), 0755u);
        // Nothing of the failed step is left beside the program in place.
        if (!previous_in_place && fs::is_directory(dir / "previous")) {
            EXPECT_FALSE(fs::exists(files.previous));
        }
        if (c.act == restore_previous_program) {
            EXPECT_FALSE(fs::exists(files.staged));
        }
        if (c.staged_untouched) {
            EXPECT_EQ(read_text(files.staged), "new program");
            EXPECT_EQ(mode_of(files.staged), 0600u);
        }
    }
}

TEST_F(ProgramSwap, InstalledPathNeverGoesMissing) {
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<long> looks{0};
    std::thread watcher([&] {
        while (!done.load()) {
            if (::access(files.installed.c_str(), F_OK) != 0) ++missing;
            ++looks;
        }
    });
    // Each swap and restore trades the two programs back.
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(swap_in_staged_program(files)) << round;
        ASSERT_TRUE(restore_previous_program(files)) << round;
    }
    done = true;
    watcher.join();
    EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
    EXPECT_EQ(read_text(files.installed), "old program");
    EXPECT_EQ(read_text(files.staged), "new program");
}

TEST_F(ProgramSwap, KeepsACopyWhereTheFileSystemCannotLink) {
    // The kept program on another file system: no hard link reaches it.
    struct stat here {}, shm {};
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to keep the program on";
    TempDir other{"/dev/shm/program-swap"};
    files.previous = other / "previous" / "tarnwick";
    ASSERT_TRUE(swap_in_staged_program(files));
    EXPECT_EQ(read_text(files.previous), "old program");
    EXPECT_EQ(mode_of(files.previous), 0755u);
    EXPECT_EQ(read_text(files.installed), "new program");
}

}  // namespace
}  // namespace strell_core::platform
