#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log/batch.hpp"
#include "core/log/format.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace lg = strell_core::log;
using lg::detail::BatchSink;
using strell_test_support::read_text;
using strell_test_support::TempDir;

// The line an event at `micros` past a fixed second makes, stamped as the
// outputs hand it to a sink.
std::string stamped(int micros) {
    const auto time = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 54) +
                      std::chrono::microseconds(micros);
    std::string line;
    lg::append_line(line, lg::Level::Info, "strell_core::fsutil", "line " + std::to_string(micros), {},
                    {false, time});
    return line;
}

// Each thread appends to a lane of its own; a batch still leaves with its
// lines in the order of their times, whichever lane holds them, to each
// file, and the console's copy leaves the times out.
TEST(LogBatch, LinesOfSeveralThreadsLeaveInTheOrderOfTheirTimes) {
    TempDir dir;
    const auto open_file = [&](const char* name) {
        return ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    };
    const int file_fd = open_file("agent.log"), console_fd = open_file("console");
    BatchSink sink(file_fd, true);
    sink.also_to(console_fd, false);
    auto append_from_a_thread = [&](std::vector<int> times) {
        std::thread([&, times] {
            for (int t : times) sink.append(stamped(t));
        }).join();
    };
    append_from_a_thread({1, 3, 6});
    append_from_a_thread({2, 4, 5});
    append_from_a_thread({7});
    sink.flush();

    std::string want_file, want_console;
    for (int t = 1; t <= 7; ++t) {
        want_file += stamped(t);
        want_console += stamped(t).substr(lg::kTimeWidth);
    }
    EXPECT_EQ(read_text(dir / "agent.log"), want_file);
    EXPECT_EQ(read_text(dir / "console"), want_console);

    // The next batch follows the first; a batch of one lane goes as it is.
    append_from_a_thread({8, 9});
    sink.flush();
    EXPECT_EQ(read_text(dir / "agent.log"), want_file + stamped(8) + stamped(9));
    EXPECT_EQ(read_text(dir / "console"),
              want_console + stamped(8).substr(lg::kTimeWidth) + stamped(9).substr(lg::kTimeWidth));
    ::close(file_fd);
    ::close(console_fd);
}

}  // namespace
