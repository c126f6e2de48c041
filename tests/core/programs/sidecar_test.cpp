/*
 * Checks where a sidecar's output goes after log_sidecar_output has set up its Command. The first
 * test spawns shells and reads the log they wrote, covering rotation and appending; the second
 * only inspects the redirections chosen when disk space is short. The free space is passed in as
 * an argument, so neither test depends on the real disk.
 */
#include "core/programs/sidecar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files/fsutil.hpp"
#include "core/log/capture.hpp"
#include "core/platform/known_folders.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = strell_core::platform;
using strell_core::sidecar::log_sidecar_output;

TEST(SidecarOutput, IsAppendedToItsLogAndALargeLogIsMovedAside) {
    strell_test_support::TempDir dir;
    const fs::path log = dir.path() / "logs" / "stt.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log.string() + ".1") << "older";
    // One byte over the limit makes the log due for moving. The temporary stream closes at the end
    // of this statement, so the full size is on disk before the log is examined.
    std::ofstream(log) << std::string(strell_core::sidecar::kRotateLogBytes + 1, 'x');

    platform::Command cmd("/bin/sh", {"-c", "echo out; echo err >&2"});
    log_sidecar_output(cmd, log, std::nullopt);
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    // The size shows that the large log replaced the "older" file that had this name.
    EXPECT_EQ(fs::file_size(log.string() + ".1"), strell_core::sidecar::kRotateLogBytes + 1);
    EXPECT_EQ(strell_core::fsutil::read_whole_file(log).value_or(""), "out\nerr\n");

    // A second start appends.
    platform::Command again("/bin/sh", {"-c", "echo more"});
    // Exactly the minimum still allows logging, while the next test passes one byte less and gets
    // none. The nullopt used for the first command doesn't prevent logging either.
    log_sidecar_output(again, log, strell_core::sidecar::kMinFreeForLogs);
    auto second = platform::spawn(again);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(strell_core::fsutil::read_whole_file(log).value_or(""), "out\nerr\nmore\n");
}

TEST(SidecarOutput, GoesNowhereWhenTheDiskIsNearlyFull) {
    strell_test_support::TempDir dir;
    strell_core::log::Capture logs{"strell_core::engines"};
    const fs::path log = dir.path() / "llm.log";
    platform::Command cmd("/bin/true");
    log_sidecar_output(cmd, log, strell_core::sidecar::kMinFreeForLogs - 1);
    // Both streams must be redirected to nothing, as one left alone would still produce output.
    EXPECT_EQ(cmd.stdout_stream.kind, platform::Stdio::Kind::Null);
    EXPECT_EQ(cmd.stderr_stream.kind, platform::Stdio::Kind::Null);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Warn, "disk nearly full; this sidecar's output is not logged",
                              {{"log", strell_core::platform::display_path(log)}}));
}

}  // namespace
