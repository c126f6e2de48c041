#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log/batch.hpp"
#include "core/log/format.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using strell_core::log::kTimeWidth;
using strell_core::log::detail::BatchSink;

// A file the sink writes to, read back whole.
struct Written {
    Written() {
        std::string name = (fs::temp_directory_path() / "batch-XXXXXX").string();
        fd = ::mkstemp(name.data());
        path = name;
    }
    ~Written() {
        ::close(fd);
        fs::remove(path);
    }
    std::string text() const { return strell_test_support::read_text(path); }

    int fd = -1;
    fs::path path;
};

// A line as the outputs hand it over: its time, kTimeWidth wide, first.
std::string stamped(int micros, const std::string& text) {
    std::string time = "2024-05-01T12:34:56.00000" + std::to_string(micros) + "Z";
    time.resize(kTimeWidth, ' ');
    return time + text + "\n";
}

// Each thread appends to a lane of its own; a batch still leaves with its
// lines in the order of their times, whichever lane holds them, and the
// console's copy leaves the times out.
TEST(LogBatch, LinesOfSeveralThreadsLeaveInTheOrderOfTheirTimes) {
    Written file, console;
    BatchSink file_sink(file.fd, true);
    BatchSink console_sink(console.fd, false);
    auto append_from_a_thread = [&](std::vector<int> times) {
        std::thread([&, times] {
            for (int t : times) {
                const std::string line = stamped(t, "line " + std::to_string(t));
                file_sink.append(line);
                console_sink.append(line);
            }
        }).join();
    };
    append_from_a_thread({1, 3, 6});
    append_from_a_thread({2, 4, 5});
    append_from_a_thread({7});
    file_sink.flush();
    console_sink.flush();

    std::string want_file, want_console;
    for (int t = 1; t <= 7; ++t) {
        want_file += stamped(t, "line " + std::to_string(t));
        want_console += "line " + std::to_string(t) + "\n";
    }
    EXPECT_EQ(file.text(), want_file);
    EXPECT_EQ(console.text(), want_console);

    // The next batch follows the first.
    append_from_a_thread({8});
    file_sink.flush();
    EXPECT_EQ(file.text(), want_file + stamped(8, "line 8"));
}

}  // namespace
