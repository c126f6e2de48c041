/*
 * Exercises file writing that goes through a temporary file beside the target and a rename, so
 * that readers meet either the old or the new content whole. The tests force each stage to fail
 * (making the parent folder, creating the temporary file, writing it, renaming it) and check that
 * the target keeps its content and no temporary file stays behind. Others cover the permissions a
 * replaced file ends up with, a write that goes ahead only if the target still holds what the
 * caller expects, and a reader that refuses pipes and devices without waiting. The writers return
 * an error code, so a false result means success.
 */
#include "core/files/fsutil.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/capture.hpp"

namespace strell_core::fsutil {
namespace {

namespace fs = std::filesystem;
using log::Capture;
using log::Level;

// Compared with the logged message, so the two texts have to change together.
constexpr const char* kReplaceWarning = "replacing a file keeping its permissions failed; renaming over it";

// Gives each test its own temporary folder and the helpers to inspect what a write left there.
class FsutilTest : public ::testing::Test {
protected:

    static std::string read(const fs::path& p) { return strell_test_support::read_text(p); }
    static void put(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    // A file that cannot be examined is reported as a failure here, and the mode then reads as 0.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Every name ending in ".tmp" anywhere below `root`.
    static std::vector<std::string> temp_files(const fs::path& root) {
        // Searches subfolders too, because a temporary file lies beside its target, which may be
        // several levels down.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.path().extension() == ".tmp") out.push_back(e.path().string());
        }
        return out;
    }
    // The temporary name the writer uses for `target` with this counter value.
    static fs::path temp_name(const fs::path& target, std::uint64_t counter) {
        // For session.json, process 4242 and counter 7 this gives session.json.4242.7.tmp. It has
        // to follow the writer's scheme exactly, or the clash test would place its files where
        // nothing collides.
        return target.parent_path() /
               (target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp");
    }

    strell_test_support::TempDir tmp_{"fsutil"};
    // Copied from tmp_, so it has to be declared after it.
    fs::path dir_ = tmp_.path();
};

TEST_F(FsutilTest, CreatesTargetAndMissingParentsPrivately) {
    // The length is given because the text starts with a zero byte; without it the string would be
    // empty.
    const std::string binary("\0\x01\xff rest", 8);
    // The odd 17 bytes keep the size off any round block boundary, so a last partial piece has to
    // be written as well.
    const std::string big(3 * 1024 * 1024 + 17, 'z');
    for (const std::string& content : {std::string(), std::string("{\"a\":1}"), binary, big}) {
        // The four sizes differ (0, 7, 8 and 3145745), so each content gets a folder that doesn't
        // exist yet and both levels have to be made.
        const fs::path target = dir_ / ("n" + std::to_string(content.size())) / "deeper" / "file.json";
        ASSERT_FALSE(write_file_creating_dirs(target, content));
        EXPECT_EQ(read(target), content);
        EXPECT_EQ(fs::file_size(target), content.size());
        // With no earlier file to take a mode from, the new one is readable and writable by its
        // owner alone.
        EXPECT_EQ(mode_of(target), 0600u);
    }
    EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(FsutilTest, ReplacesExistingTargetKeepingItsMode) {
    for (unsigned mode : {0644u, 0640u, 0600u, 0755u}) {
        const fs::path target = dir_ / ("m" + std::to_string(mode));
        // Longer than the new content, so a write in place that forgot to shorten the file would
        // leave a visible tail.
        put(target, "old content that is longer than the new");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        Capture logs{"strell_core::fsutil"};

        ASSERT_FALSE(write_file_creating_dirs(target, "new"));

        EXPECT_EQ(read(target), "new");
        EXPECT_EQ(mode_of(target), mode);
        // The mode could be carried over, so the fallback warning must not appear.
        EXPECT_TRUE(logs.events().empty()) << logs.text();
    }
    EXPECT_TRUE(temp_files(dir_).empty());
}

// Two threads replace the file while this one keeps reading it. Each version is 256 KiB of a
// single letter, so a mixture or a short read is easy to tell from a whole one.
TEST_F(FsutilTest, ReadersSeeOneWholeVersionWhileWritersRace) {
    const fs::path target = dir_ / "state" / "desired.json";
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    ASSERT_FALSE(write_file_creating_dirs(target, a));

    std::atomic<int> writers_left{2};
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& mine, const std::string& other) {
        for (int i = 0; i < 60; ++i) {
            // Each writer alternates between the two contents over its 60 rounds, starting with
            // the other thread's, so both versions keep appearing whichever thread is ahead.
            if (write_file_creating_dirs(target, i % 2 ? mine : other)) ++failures;
        }
        --writers_left;
    };
    std::thread w1(writer, a, b);
    std::thread w2(writer, b, a);

    int reads = 0;
    std::vector<std::string> torn;
    // The second condition guarantees at least one read even if both writers finish before the
    // loop starts.
    while (writers_left.load() > 0 || reads == 0) {
        const std::string seen = read(target);
        ++reads;
        // Anything but a whole version counts, an empty read included. Only the first 16 bytes and
        // the size are kept, to keep the message short.
        if (seen != a && seen != b) torn.push_back(seen.substr(0, 16) + "... size " + std::to_string(seen.size()));
    }
    w1.join();
    w2.join();

    EXPECT_EQ(failures.load(), 0);
    // The message is built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(torn.empty()) << torn.size() << " of " << reads << " reads saw a mixture, e.g. " << torn.front();
    const std::string last = read(target);
    // Which writer renames last is up to the scheduler, so either version is right.
    EXPECT_TRUE(last == a || last == b);
    EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(FsutilTest, FailedReplacementLeavesTargetAndNoTemporaryFile) {
    // A folder with something in it cannot be renamed over, even by root.
    const fs::path target = dir_ / "occupied";
    fs::create_directories(target / "inner");
    put(target / "inner" / "keep.txt", "kept");

    const std::error_code ec = write_file_creating_dirs(target, "new bytes");

    // The new bytes can be written beside the folder, so the failure comes at the rename. The
    // temporary file exists by then and has to be removed on the way out.
    EXPECT_TRUE(ec);
    EXPECT_EQ(read(target / "inner" / "keep.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(FsutilTest, ParentThatIsAFileFailsBeforeAnythingIsWritten) {
    put(dir_ / "state", "i am a file");
    const fs::path target = dir_ / "state" / "desired.json";

    // The parent folder cannot be made where a regular file stands, so the call ends there and
    // that file keeps its content.
    const std::error_code ec = write_file_creating_dirs(target, "x");

    EXPECT_TRUE(ec);
    EXPECT_EQ(read(dir_ / "state"), "i am a file");
    EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(FsutilTest, FailedWriteLeavesOldContentAndNoTemporaryFile) {
    // A file-size limit makes the write fail part-way (as a full disk would),
    // whoever the test runs as.
    const fs::path target = dir_ / "session.json";
    put(target, "old");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with an error instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered; the hard one stays, so an unprivileged process can raise it
    // again. At 64 KiB the first part of the 1 MiB content still gets written, which makes the
    // failure a partial one.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    const std::error_code ec = write_file_creating_dirs(target, std::string(1024 * 1024, 'n'));

    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the handler are put back before the checks, since both apply to the whole
    // process and would affect later tests.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ec, std::errc::file_too_large) << ec.message();
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(temp_files(dir_).empty());
}

// Sixteen clashes are skipped and the seventeenth name is tried, so 16 files in the way still
// succeed and 17 do not.
TEST_F(FsutilTest, ClashingTemporaryNamesAreSkippedUpToSixteenTimes) {
    struct Case {
        unsigned clashes;
        bool succeeds;
    };
    for (const Case c : {Case{16, true}, Case{17, false}}) {
        SCOPED_TRACE(c.clashes);
        const fs::path target = dir_ / ("clash" + std::to_string(c.clashes)) / "session.json";
        fs::create_directories(target.parent_path());
        put(target, "old");
        // This reads the number the next temporary file will take without using it up. Nothing may
        // write through the module between here and the call, or the files below would sit at the
        // wrong names.
        const std::uint64_t first = next_temp_counter();
        for (unsigned i = 0; i < c.clashes; ++i) put(temp_name(target, first + i), "left behind");

        const std::error_code ec = write_file_creating_dirs(target, "new");

        if (c.succeeds) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(read(target), "new");
        } else {
            // The last clash is what the caller gets to see, and the target has not been touched.
            EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
            EXPECT_EQ(read(target), "old");
        }
        // Files already in the way may belong to someone else, so they are neither overwritten nor
        // cleaned up. The count below also shows that the writer left none of its own.
        for (unsigned i = 0; i < c.clashes; ++i) EXPECT_EQ(read(temp_name(target, first + i)), "left behind");
        EXPECT_EQ(temp_files(target.parent_path()).size(), c.clashes);
    }
}

TEST_F(FsutilTest, TemporaryFileLiesBesideTargetWithProcessAndCounterInItsName) {
    const fs::path target = dir_ / "status.json";
    const std::uint64_t counter = next_temp_counter();

    // Only the first half of a write: the content goes to the temporary file, and putting it in
    // place is left to the caller. Hence the target must not exist afterwards.
    auto temp = make_temp_file_beside(target, "payload", strell_core::fsutil::Flush::no);

    ASSERT_TRUE(temp) << temp.error().message();
    // A failed write is reported inside the result, apart from a failure to create the file, so
    // the caller still learns the path.
    EXPECT_FALSE(temp->write_error);
    EXPECT_EQ(temp->path, temp_name(target, counter));
    EXPECT_EQ(read(temp->path), "payload");
    EXPECT_FALSE(fs::exists(target));
    // Its name tells which process writes it; other names tell nothing.
    EXPECT_EQ(strell_core::fsutil::temp_file_writer(temp->path.filename().native()),
              std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid())));
    // Each name breaks one part of the scheme: a missing counter, a missing target name, a process
    // or counter that isn't a number, or a further suffix. 4294967296 is one more than 32 bits can
    // hold.
    for (std::string_view other : {"status.json", "notes.tmp", "x.12.tmp", ".12.3.tmp", "x.12.a.tmp", "x.a.3.tmp",
                                   "x.4294967296.3.tmp", "x.12.3.tmp.old"})
        EXPECT_EQ(strell_core::fsutil::temp_file_writer(other), std::nullopt) << other;
}

TEST_F(FsutilTest, TemporaryFileInMissingFolderIsAnErrorWithNothingLeft) {
    // Unlike write_file_creating_dirs, this call doesn't make missing folders.
    auto temp = make_temp_file_beside(dir_ / "missing" / "x.json", "payload", strell_core::fsutil::Flush::yes);
    ASSERT_FALSE(temp);
    EXPECT_EQ(temp.error(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(FsutilTest, ReplaceWarnsOnlyWhenTheModeCannotBeCarriedOver) {
    // An absent target is simply renamed to.
    {
        Capture logs{"strell_core::fsutil"};
        put(dir_ / "r1", "one");
        EXPECT_FALSE(replace_file_keeping_permissions(dir_ / "r1", dir_ / "t1"));
        EXPECT_EQ(read(dir_ / "t1"), "one");
        // The replacement is moved, not copied, so its old name is gone.
        EXPECT_FALSE(fs::exists(dir_ / "r1"));
        EXPECT_TRUE(logs.events().empty()) << logs.text();
    }
    // A replacement that is a dangling link cannot take the mode, but the
    // rename still puts it in place.
    {
        Capture logs{"strell_core::fsutil"};
        put(dir_ / "t2", "old");
        fs::create_symlink(dir_ / "nowhere", dir_ / "r2");
        // The call reports success although the mode was lost: permissions are carried over as far
        // as possible, and failing at that costs a warning, not the replacement.
        EXPECT_FALSE(replace_file_keeping_permissions(dir_ / "r2", dir_ / "t2"));
        EXPECT_TRUE(fs::is_symlink(dir_ / "t2"));
        EXPECT_EQ(logs.count(kReplaceWarning), 1u) << logs.text();
        // The error is about the link itself. Following it would have reported a missing file
        // instead.
        EXPECT_TRUE(logs.contains(Level::Warn, kReplaceWarning,
                                  {{"error", std::make_error_code(std::errc::too_many_symbolic_link_levels).message()}}))
            << logs.text();
    }
    // A missing replacement: one warning, then the rename's own error.
    {
        Capture logs{"strell_core::fsutil"};
        put(dir_ / "t3", "old");
        // The mode is tried before the rename, so a missing replacement trips both steps: the
        // first logs, the second decides the result. The target stays as it was.
        const std::error_code ec = replace_file_keeping_permissions(dir_ / "r3", dir_ / "t3");
        EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
        EXPECT_EQ(read(dir_ / "t3"), "old");
        EXPECT_EQ(logs.count(kReplaceWarning), 1u) << logs.text();
        const auto ev = logs.find(Level::Warn, kReplaceWarning);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->target, "strell_core::fsutil");
        ASSERT_NE(ev->field("error"), nullptr);
    }
}

// What the reader of other programs' files gives for each thing in a file's
// place. A named pipe must be refused at once: waited on, it would hold the
// reader (and the lock it holds) until some writer came.
TEST_F(FsutilTest, ReadingAFileThatMayBeAnythingNeverWaits) {
    const fs::path file = dir_ / "settings.json";
    const fs::path pipe = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    put(file, "{}");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(pipe, dir_ / "to-pipe");
    fs::create_symlink("/dev/null", dir_ / "to-device");
    // Should a read wait on the pipe after all, a writer comes and goes
    // after two seconds, so that the test fails rather than hangs.
    std::promise<void> done;
    // The promise tells this thread that the reads are over, so a passing run doesn't sit out the
    // two seconds.
    std::thread unblock([&, finished = done.get_future()] {
        if (finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return;
        // Opening a pipe for writing without blocking fails at once if nobody is reading, so the
        // helper itself cannot hang. If a reader is waiting, the open and close release it with an
        // end of file.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
    // There are three outcomes: content, an absent file, which is a success without bytes, and an
    // error. A missing parent folder counts as absent too, while the two links are judged by what
    // they point to.
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // when read
        std::string error;                 // else
    };
    for (const Case& c : {Case{"settings.json", "{}", ""}, Case{"missing.json", std::nullopt, ""},
                          Case{"missing/settings.json", std::nullopt, ""}, Case{"folder", std::nullopt, "Is a directory"},
                          Case{"pipe", std::nullopt, "not a regular file"},
                          Case{"to-pipe", std::nullopt, "not a regular file"},
                          Case{"to-device", std::nullopt, "not a regular file"}}) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto read = read_file_if_present(dir_ / c.name);
        // One second is less than the helper's two, so a read that was released by the helper
        // still fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, c.bytes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // Has to come before the join, which would otherwise wait for the helper's timeout.
    done.set_value();
    unblock.join();
}

// Covers each expectation (given bytes, no file, anything) against a target that meets it or not.
TEST_F(FsutilTest, CheckedWriteReplacesOnlyWhatItExpects) {
    struct Case {
        const char* what;
        std::optional<std::string> present;  // the target's content; none: no file
        bool folder = false;                 // a folder in the target's place
        Expectation expected;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"same bytes", "old", false, Expectation::holds("old"), false},
        {"absent as expected", std::nullopt, false, Expectation::absent(), false},
        {"no expectation", "whatever", false, Expectation::anything(), false},
        {"other bytes", "old!", false, Expectation::holds("old"), true},
        {"appeared", "new file", false, Expectation::absent(), true},
        {"vanished", std::nullopt, false, Expectation::holds("old"), true},
        {"unreadable", std::nullopt, true, Expectation::holds("old"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir_ / "a" / "settings.json";
        // The previous row may have left a file or a folder at the target, so each row starts from
        // an empty parent.
        fs::remove_all(dir_ / "a");
        fs::create_directories(target.parent_path());
        if (c.present) put(target, *c.present);
        if (c.folder) fs::create_directory(target);
        // The mode given here applies whether or not a file was there: the rows that succeed all
        // end at 0640.
        const std::error_code ec = write_file_if_unchanged(target, "new", 0640u, c.expected);
        EXPECT_TRUE(temp_files(dir_).empty());
        if (c.changed) {
            ASSERT_TRUE(is_changed(ec)) << ec.message();
            EXPECT_EQ(ec.message(), "the file changed while it was being written");
            // A file that vanished is reported as changed, not as missing, so a caller can tell a
            // lost race from a path that was never there.
            EXPECT_FALSE(is_not_found(ec));
            // Whatever was found in place of the expected content has to survive: the folder, the
            // other bytes, or the absence of a file.
            if (c.folder) EXPECT_TRUE(fs::is_directory(target));
            else if (c.present) EXPECT_EQ(read(target), *c.present);
            else EXPECT_FALSE(fs::exists(target));
        } else {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(read(target), "new");
            EXPECT_EQ(mode_of(target), 0640u);
        }
    }
}

TEST_F(FsutilTest, CheckedWriteWithoutAModeKeepsTheTargetsAndMakesMissingFolders) {
    const fs::path kept = dir_ / "kept.json";
    put(kept, "old");
    ::chmod(kept.c_str(), 0604);
    // With no mode given the target's own is kept. 0604 is an unusual one, so it can hardly come
    // from a default.
    ASSERT_FALSE(write_file_if_unchanged(kept, "new", std::nullopt, Expectation::holds("old")));
    EXPECT_EQ(mode_of(kept), 0604u);
    const fs::path deep = dir_ / "x" / "y" / "z.json";
    // Expecting no file holds even when the folders above it are missing, and both are then made.
    // With nothing to take a mode from, the file gets 0600.
    ASSERT_FALSE(write_file_if_unchanged(deep, "new", std::nullopt, Expectation::absent()));
    EXPECT_EQ(read(deep), "new");
    EXPECT_EQ(mode_of(deep), 0600u);
}

}  // namespace
}  // namespace strell_core::fsutil
