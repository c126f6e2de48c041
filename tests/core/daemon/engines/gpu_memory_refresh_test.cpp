// The GPU memory refresh task over a build folder whose llama-server is the
// stand-in, which prints the device list from its files and counts its runs.

#include "core/daemon/engines/gpu_memory_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/capture.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"

namespace gpu_memory_refresh_test {
namespace {

namespace dm = strell_core::daemon;
namespace gpu = strell_core::engines::gpu;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::read_text;
using strell_test_support::write_text;

struct Refresh : ::testing::Test {
    strell_core::runtime::Runtime rt;
    strell_test_support::TempDir build{"gpu-refresh"};
    std::pair<dm::RequestSender, dm::RequestReceiver> requests = dm::request_channel();

    Refresh() {
        // The list of GPUs seen outlives a fixture, so it is forgotten both here and in the
        // destructor. Otherwise a recent listing from another test could spare this one its own.
        gpu::forget_gpus();
        fs::create_symlink(fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / "strell_llama_server", build / "llama-server");
        write_text(build / "list-devices.out", "Available devices:\n  CUDA0: Test GPU (8192 MiB, 6000 MiB free)\n");
    }
    ~Refresh() override { gpu::forget_gpus(); }

    // The long default keeps the limit out of the way of tests that aren't about it.
    dm::GpuMemoryRefresh refresh(std::chrono::milliseconds limit = 60s) {
        gpu::GpuListingSettings listing;
        listing.listing_limit = limit;
        return dm::GpuMemoryRefresh{&rt.blocking(), build.path(), listing, requests.first};
    }
    std::size_t listings() const {
        const std::string runs = read_text(build / "list-devices.runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
    // The reads posted so far.
    std::size_t reads() {
        // Takes the requests out of the channel as it counts, so a second call would count just
        // those posted since.
        std::size_t n = 0;
        while (auto r = requests.second.try_recv()) n += std::holds_alternative<dm::local::GpuMemoryRead>(*r);
        return n;
    }
};

TEST_F(Refresh, TwoRefreshesWithinTheIntervalListOnceAndEachPostsARead) {
    rt.block_on(dm::gpu_memory_refresh_task(refresh()));
    rt.block_on(dm::gpu_memory_refresh_task(refresh()));
    // The second refresh falls within the interval and makes do with the first listing, yet it
    // still posts its own read: one run, two reads.
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(reads(), 2u);
    const gpu::GpuList seen = gpu::gpus_seen();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 1u);
    // The free figure is the one kept, 6000 MiB turned into bytes, and not the total of 8192.
    EXPECT_EQ((*seen)[0].free_bytes, 6000 * gpu::kBytesPerMib);
}

TEST_F(Refresh, AListingPastItsLimitIsEndedAndTheReadStillPosted) {
    write_text(build / "list-devices.exit", "hang");
    strell_core::log::Capture logs{"strell_core::engines::gpu"};
    const auto began = std::chrono::steady_clock::now();
    rt.block_on(dm::gpu_memory_refresh_task(refresh(300ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << "waited out the limit";
    EXPECT_LE(listings(), 1u);
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Info, "GPU memory not read; sizing models by system memory"))
        << logs.text();
    EXPECT_EQ(reads(), 1u);
    // No llama-server of this folder is left listing.
    const std::string program = (build / "llama-server").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc whose names are all digits; others, such as "self",
        // would make stoi throw.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        auto cmdline = strell_core::platform::procfs::read_cmdline(static_cast<pid_t>(std::stoi(name)));
        // A process may end between the directory listing and this read, so a missing or empty
        // command line is passed over.
        if (cmdline && !cmdline->empty()) {
            // The first argument is compared with a path in this test's temporary folder, so
            // another llama-server on the machine can't match.
            EXPECT_NE(cmdline->front(), program) << "process " << name;
        }
    }
}

TEST_F(Refresh, AClosedChannelDropsTheReadSilently) {
    { auto gone = std::move(requests.second); }
    strell_core::log::Capture logs;
    rt.block_on(dm::gpu_memory_refresh_task(refresh()));
    // The listing is still made although nobody can receive the read.
    EXPECT_EQ(listings(), 1u);
    EXPECT_FALSE(logs.find_if([](const auto& e) { return e.level >= strell_core::log::Level::Warn; })) << logs.text();
}

}  // namespace
}  // namespace gpu_memory_refresh_test
