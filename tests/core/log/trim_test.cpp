// Cutting large log files and capping the logs folder.

#include "core/log/trim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log/batch.hpp"
#include "core/log/capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core::log;
using strell_test_support::read_text;

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// `size` bytes of numbered lines of 10 bytes ("000000001\n"...), so a cut
// lands inside a line unless it falls on a multiple of 10.
std::string lines(std::size_t size) {
    std::string s;
    s.reserve(size + 10);
    for (std::size_t i = 0; s.size() < size; ++i) {
        std::string n = std::to_string(i);
        s += std::string(9 - n.size(), '0') + n + "\n";
    }
    s.resize(size);
    return s;
}

struct Trim : ::testing::Test {
    strell_test_support::TempDir tmp{"strell-trim"};
    fs::path dir = tmp.path();
};

TEST_F(Trim, LargeLogKeepsItsLastMebibyteFromALineStart) {
    const std::uint64_t MiB = 1024 * 1024;
    const std::string body = lines(12 * MiB + 3);  // the last MiB starts inside a line
    const fs::path big = dir / "agent.log", edge = dir / "llm.log", over = dir / "stt.log";
    write_file(big, body);
    write_file(edge, lines(10 * MiB));
    write_file(over, lines(10 * MiB + 1));

    const std::uint64_t total = cap_logs_folder(dir);
    EXPECT_EQ(total, fs::file_size(big) + fs::file_size(edge) + fs::file_size(over));
    const std::string tail = body.substr(body.size() - MiB);
    const std::string kept = tail.substr(tail.find('\n') + 1);
    EXPECT_EQ(read_text(big), std::string(kTrimMarker) + kept);
    EXPECT_EQ(fs::file_size(edge), 10 * MiB) << "exactly 10 MiB is not cut";
    EXPECT_EQ(read_text(over).substr(0, kTrimMarker.size()), kTrimMarker);

    // At most the kept size: left alone, its size refreshed.
    const fs::path small = dir / "small.log";
    write_file(small, lines(900 * 1024));
    std::uint64_t size = 1;
    trim_log(small, size);
    EXPECT_EQ(size, 900u * 1024);
    EXPECT_EQ(fs::file_size(small), 900u * 1024);
}

// The trim cuts agent.log while the log's writer appends to it: every line
// is either cut away with the start of the file or still there behind the
// marker, in the order it was written.
TEST_F(Trim, LinesAppendedDuringACutAreKeptInOrder) {
    const fs::path log = dir / "agent.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    detail::BatchSink sink(fd, true);
    std::atomic<bool> done{false};
    std::size_t written = 0;
    std::thread writer([&] {
        std::string batch;
        char line[16];
        while (!done.load()) {
            batch.clear();
            for (int i = 0; i < 100; ++i) {
                std::snprintf(line, sizeof line, "%09zu\n", written++);
                batch += line;
            }
            sink.append(batch);
            sink.flush();
        }
    });
    // The agent's own pass over the folder, with limits small enough that
    // it cuts agent.log every time round.
    TrimLimits limits;
    limits.file_max = limits.keep = 256 * 1024;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
         std::chrono::steady_clock::now() < end;)
        (void)cap_logs_folder(dir, limits);
    done = true;
    writer.join();
    sink.flush();
    ::close(fd);

    const std::string text = read_text(log);
    ASSERT_TRUE(text.starts_with(kTrimMarker)) << "a line landed ahead of the marker";
    std::istringstream rest(text.substr(kTrimMarker.size()));
    std::string line;
    ASSERT_TRUE(std::getline(rest, line));
    std::size_t expected = std::stoul(line) + 1;
    while (std::getline(rest, line)) {
        ASSERT_EQ(std::stoul(line), expected) << "lines lost or out of order after a cut";
        ++expected;
    }
    EXPECT_EQ(expected, written) << "the last lines written are there";
}

TEST_F(Trim, FailureIsLoggedAndLeavesTheSize) {
    Capture logs{kTrimTarget};
    std::uint64_t size = 77;
    trim_log(dir / "gone.log", size);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(logs.count("log trim failed"), 1u);
    EXPECT_EQ(cap_logs_folder(dir / "no such folder"), 0u);
}

// The limits shrunk: 1000 bytes per file, 10000 for the folder, 400 kept.
TEST_F(Trim, FolderCappedByRotatedFilesThenLargestLogs) {
    const TrimLimits limits{1000, 10000, 400};
    const auto age = [&](const char* name, int minutes) {
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
    };
    // 12000 bytes: deleting the older rotated file is enough.
    write_file(dir / "a.log", lines(1000));
    write_file(dir / "b.log", lines(900));
    write_file(dir / "old.log.1", lines(3000));
    write_file(dir / "new.log.1", lines(3000));
    write_file(dir / "notes.txt", lines(3100));
    write_file(dir / "UPPER.LOG", lines(1000));
    age("old.log.1", 30);
    age("new.log.1", 10);
    EXPECT_EQ(cap_logs_folder(dir, limits), 9000u);
    EXPECT_FALSE(fs::exists(dir / "old.log.1"));
    EXPECT_TRUE(fs::exists(dir / "new.log.1"));

    // Still over with no rotated files left: the largest logs are cut,
    // largest first, until it fits; other files are never touched.
    fs::remove(dir / "new.log.1");
    write_file(dir / "c.log", lines(1000));
    write_file(dir / "d.log", lines(1000));
    write_file(dir / ".log", lines(3000));  // no extension: not a log
    write_file(dir / "notes.txt", lines(3000));
    // a, c, d: 1000 each (not above the file limit); b 900; .log 3000,
    // notes 3000, UPPER.LOG 1000: 10900 in all. Each cut log keeps the
    // marker and 390 bytes (444), so two cuts bring it to 9788.
    const std::uint64_t total = cap_logs_folder(dir, limits);
    EXPECT_EQ(total, 9788u);
    EXPECT_EQ(fs::file_size(dir / "notes.txt"), 3000u);
    EXPECT_EQ(fs::file_size(dir / ".log"), 3000u);
    EXPECT_EQ(fs::file_size(dir / "UPPER.LOG"), 1000u);
    EXPECT_EQ(read_text(dir / "b.log"), lines(900)) << "the smallest log was not needed";
    int cut = 0;
    for (const char* name : {"a.log", "c.log", "d.log"}) cut += fs::file_size(dir / name) == 444u;
    EXPECT_EQ(cut, 2);
    std::uint64_t listed = 0;
    for (const auto& e : fs::directory_iterator(dir)) listed += e.file_size();
    EXPECT_EQ(total, listed);
}

}  // namespace
