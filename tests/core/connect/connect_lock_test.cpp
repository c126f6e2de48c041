/*
 * Checks the lock that guards the connected apps' records, both between threads of one process and
 * between processes. A thread may take it repeatedly and must release it as often; the file lock
 * is held from the first take to the last release. Waiting is bounded by a BlockingDeadlineScope
 * on the waiting thread and lasts until the lock is free without one. Tests look at the lock from
 * outside through the flock tool, and take it from a second thread where a take by the same thread
 * would simply nest.
 */
#include "core/connect/connect_lock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/platform/process.hpp"
#include "core/platform/process_helper.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using strell_test_support::eventually;

// Whether another process could take the file lock right now.
bool free_for_another_process(const fs::path& file) {
    // With --nonblock the tool fails at once if the lock is taken; otherwise it runs true, exits
    // with 0 and thereby lets go again. It has to be a separate process, because a take from the
    // calling thread would just add a level.
    platform::Command cmd("flock", {"--nonblock", "--exclusive", file.string(), "true"});
    auto child = platform::spawn(cmd);
    if (!child) return false;
    auto status = child->wait();
    return status && status->code == 0;
}

// How many descriptors of this process are open on the file.
int open_descriptors(const fs::path& file) {
    int n = 0;
    // The error codes keep the loop going when an entry can't be read. A failed read_symlink gives
    // an empty path, which doesn't match the file and isn't counted.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec) == file) ++n;
    }
    return n;
}

using Holder = strell_test_support::FlockHolder;

class ConnectLockTest : public ::testing::Test {
protected:
    // Must stay the first member: dir_ and file_ are built from it, and members are initialised in
    // the order they are declared. The scratch folder exists from the start, but the folders below
    // it do not.
    strell_test_support::TempDir tmp_{"connect-lock"};
    fs::path dir_ = tmp_ / "state" / "connect";
    fs::path file_ = dir_ / "connect.lock";
};

TEST_F(ConnectLockTest, NestedTakesHoldTheFileUntilTheLastRelease) {
    ASSERT_FALSE(fs::exists(dir_));
    ASSERT_TRUE(lock_connect_records(dir_));
    // The first take made the missing folder and the file.
    EXPECT_TRUE(fs::is_regular_file(file_));
    EXPECT_FALSE(free_for_another_process(file_));
    ASSERT_TRUE(lock_connect_records(dir_));
    ASSERT_TRUE(lock_connect_records(dir_));
    // Three takes share one descriptor; the levels are a count and not three locks on the file.
    EXPECT_EQ(open_descriptors(file_), 1);
    unlock_connect_records();
    unlock_connect_records();
    // Two of three levels are released, so the file must still be locked.
    EXPECT_FALSE(free_for_another_process(file_));
    unlock_connect_records();
    EXPECT_TRUE(free_for_another_process(file_));
    EXPECT_EQ(open_descriptors(file_), 0);
    // Releasing what isn't held changes nothing, and the file stays.
    unlock_connect_records();
    EXPECT_TRUE(free_for_another_process(file_));
    EXPECT_TRUE(fs::is_regular_file(file_));
    {
        // The scoped form: the lock goes when hold leaves the block, with no call to
        // unlock_connect_records.
        auto hold = ConnectRecordsLock::take(dir_);
        ASSERT_TRUE(hold);
        EXPECT_FALSE(free_for_another_process(file_));
    }
    EXPECT_TRUE(free_for_another_process(file_));
}

TEST_F(ConnectLockTest, UnderADataRootThatIsntThereNothingIsMade) {
    const fs::path root = tmp_ / "never-made";
    const fs::path dir = root / "state" / "connect";
    {
        auto hold = ConnectRecordsLock::take(dir);
        // A take succeeds and nests here just as it would with a file, although there is no place
        // to put one. In the other tests the data root is the scratch folder, which exists, so
        // there the missing folders below it are made.
        ASSERT_TRUE(hold);
        ASSERT_TRUE(lock_connect_records(dir));
        unlock_connect_records();
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ConnectLockTest, ASecondThreadWaitsWithoutTheFileUntilTheLastLevelGoes) {
    ASSERT_TRUE(lock_connect_records(dir_));
    ASSERT_TRUE(lock_connect_records(dir_));
    std::atomic<bool> taken{false};
    std::thread second([&] {
        // A release from a thread that holds nothing leaves the holder's lock.
        unlock_connect_records();
        ASSERT_TRUE(lock_connect_records(dir_));
        taken = true;
        unlock_connect_records();
    });
    // Gives the second thread time to get as far as waiting; without it the next checks might run
    // before the thread had tried.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken);
    // Still one descriptor, so the waiting thread hasn't opened the file while it waits for the
    // holder.
    EXPECT_EQ(open_descriptors(file_), 1);
    EXPECT_FALSE(free_for_another_process(file_));
    // The first of two releases, after which the second thread must go on waiting.
    unlock_connect_records();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken);
    unlock_connect_records();
    second.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(free_for_another_process(file_));
}

TEST_F(ConnectLockTest, ADeadlineBoundsTheWaitForAnotherProcess) {
    Holder holder(file_, tmp_ / "held");
    const auto start = Clock::now();
    Result<void> r;
    {
        // The block ends the deadline with the take it is meant for. The result and the start time
        // live outside so they can be checked afterwards.
        platform::BlockingDeadlineScope deadline(start + 1s);
        r = lock_connect_records(dir_);
    }
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().to_string(), "the connected apps' records stayed locked past the time limit");
    // The lower bound shows that the take used its whole second and didn't give up at the first
    // refusal; the upper one shows that it stopped soon after.
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, strell_test_support::patience(4s));
    // The failed take left nothing held: once the other process is gone,
    // another thread gets the lock at once.
    holder.stop();
    // It has to be another thread: if the failed take had left this thread as the holder, a new
    // take here would nest and hide it, while the other thread would run into its deadline.
    std::thread other([&] {
        platform::BlockingDeadlineScope deadline(Clock::now() + 2s);
        EXPECT_TRUE(lock_connect_records(dir_));
        unlock_connect_records();
    });
    other.join();
}

TEST_F(ConnectLockTest, WithoutADeadlineTheWaitLastsAsLongAsTheOtherProcessHolds) {
    Holder holder(file_, tmp_ / "held");
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        ASSERT_TRUE(lock_connect_records(dir_));
        taken = true;
        unlock_connect_records();
    });
    // Long enough to show that a wait without a deadline isn't cut short by itself; only after
    // holder.stop() may the thread get the lock.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(taken);
    holder.stop();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST_F(ConnectLockTest, APassedDeadlineStillTriesOnceButNeverWaitsForAThread) {
    {
        // The deadline is a second in the past, yet a free lock is still taken, so the time limit
        // applies to waiting and not to the first try.
        platform::BlockingDeadlineScope deadline(Clock::now() - 1s);
        ASSERT_TRUE(lock_connect_records(dir_));
        EXPECT_FALSE(free_for_another_process(file_));
    }
    std::thread other([&] {
        // The main thread still holds the lock. With the deadline passed the take must fail at
        // once, with the same words as when another process is the holder.
        platform::BlockingDeadlineScope deadline(Clock::now() - 1s);
        const auto start = Clock::now();
        auto r = lock_connect_records(dir_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "the connected apps' records stayed locked past the time limit");
        EXPECT_LT(Clock::now() - start, strell_test_support::patience(500ms));
    });
    other.join();
    unlock_connect_records();
    EXPECT_TRUE(free_for_another_process(file_));
}

TEST_F(ConnectLockTest, AFolderThatCantBeMadeIsAnIoErrorAndLeavesTheLockFree) {
    // A regular file named state blocks the way, so the connect folder below it can't be made.
    strell_test_support::write_text(tmp_ / "state", "a file where the folder should be");
    auto r = lock_connect_records(dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    // A folder with nothing in its way, so this take can fail only if the failed one left the lock
    // held. The short deadline turns that into a failed check instead of a test that hangs.
    const fs::path elsewhere = tmp_ / "other";
    std::thread other([&] {
        platform::BlockingDeadlineScope deadline(Clock::now() + 100ms);
        EXPECT_TRUE(lock_connect_records(elsewhere));
        unlock_connect_records();
    });
    other.join();
}

}  // namespace
}  // namespace strell_core::connect
