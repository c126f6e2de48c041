// The agent's runs of the logs trim: spacing, the record and the free-space
// figure.

#include "core/daemon/telemetry/log_trim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "tests/core/runtime/harness.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace daemon = strell_core::daemon;
using strell_core::runtime::BlockingPool;
using strell_core::runtime::ManualClock;

// Each call gets its own io_context and pool, so what one run hands to the next travels through
// `record`, the files under `root` and the stored free-space figure. A failed assertion here
// leaves only this helper; the calling test still goes on to its own checks.
void run(daemon::TrimRecord& record, const fs::path& root, bool force, const ManualClock& clock) {
    boost::asio::io_context io;
    BlockingPool pool;
    const strell_core::log::TrimLimits limits{1000, 10000, 400};
    auto done = runtime_test::start(io, daemon::trim_logs_periodically(pool, root, record, force, clock, limits));
    io.run();
    ASSERT_TRUE(done->succeeded());
}

TEST(TrimLogsPeriodically, SpacedUnlessForcedAndRefreshesFreeSpace) {
    strell_test_support::TempDir tmp{"strell-trim-run"};
    const fs::path root = tmp.path();
    fs::create_directories(root / "logs");
    // The temporary stream closes at the end of the statement, so all 2001 bytes (2000 plus the
    // newline) are written before a run starts. Opening truncates, so a second call restores
    // exactly that size.
    const auto big = [&] { std::ofstream(root / "logs" / "agent.log") << std::string(2000, 'x') + "\n"; };
    ManualClock clock;
    daemon::TrimRecord record;
    daemon::store_data_disk_free(std::nullopt);

    big();
    run(record, root, false, clock);
    EXPECT_EQ(record.last_start, clock.now());
    ASSERT_TRUE(record.free_bytes.has_value());
    EXPECT_EQ(daemon::last_data_disk_free(), *record.free_bytes);
    EXPECT_LT(fs::file_size(root / "logs" / "agent.log"), 1000u);

    // 30 s later: skipped; forced: runs.
    big();
    clock.advance(std::chrono::seconds(30));
    run(record, root, false, clock);
    EXPECT_EQ(fs::file_size(root / "logs" / "agent.log"), 2001u);
    EXPECT_EQ(record.last_start, clock.now() - std::chrono::seconds(30));
    // The clock stands still between these two runs, so the flag alone turns a skip into a trim.
    run(record, root, true, clock);
    EXPECT_LT(fs::file_size(root / "logs" / "agent.log"), 1000u);
    EXPECT_EQ(record.last_start, clock.now());

    // A root not made yet is measured on the disk of its nearest folder.
    clock.advance(std::chrono::seconds(60));
    // `record` still holds the forced run's figure. With the stored one cleared, the comparison
    // below fails if this unforced run, 60 s after the last, is skipped.
    daemon::store_data_disk_free(std::nullopt);
    run(record, root / "missing" / "deeper", false, clock);
    ASSERT_TRUE(record.free_bytes.has_value());
    EXPECT_EQ(daemon::last_data_disk_free(), *record.free_bytes);
}

}  // namespace
