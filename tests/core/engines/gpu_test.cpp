// The GPU list from llama-server's device listing: the parse, the memory
// figures, how often a listing runs, and the device check of a build. The
// stand-in llama-server answers from files in its build folder.

#include "core/engines/gpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::engines::gpu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr const char* kTitle = "Available devices:";

// The second card has 512 MiB free, less than the gibibyte held back per GPU, so it is listed but
// adds no usable memory.
const std::string kTwoGpus = std::string(kTitle) +
                             "\n  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)\n"
                             "  CUDA1: NVIDIA RTX A2000 (8192 MiB, 512 MiB free)\n";

// A build folder holding the stand-in as its llama-server.
struct BuildFolder {
    TempDir dir{"strell-gpu"};
    BuildFolder() {
        fs::create_symlink(fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / "strell_llama_server", dir / "llama-server");
    }
    void answer(const std::string& out, const std::string& err = "", const std::string& exit = "0") {
        write_text(dir / "list-devices.out", out);
        write_text(dir / "list-devices.err", err);
        write_text(dir / "list-devices.exit", exit);
    }
    std::size_t runs() const {
        const std::string text = read_text(dir / "list-devices.runs");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

// A line that can't be read gives no device and no error. The name ends at the last " (", which
// keeps "(PCIe)" in it, a trailing carriage return is ignored, and a leading plus on a figure is
// accepted. 2^44 MiB times 2^20 bytes is 2^64, one more than 64 bits hold, so that line is dropped
// rather than wrapped to 0.
TEST(GpuListingTest, ParsesDeviceLines) {
    const struct {
        const char* name;
        std::string line;
        std::optional<GpuView> want;
    } cases[] = {
        {"title line", kTitle, std::nullopt},
        {"a device", "  Vulkan0: AMD Radeon RX 7900 (20464 MiB, 19000 MiB free)\r",
         GpuView{"Vulkan0", "AMD Radeon RX 7900", 20464 * kMiB, 19000 * kMiB}},
        {"a name with \" (\"", "CUDA0: NVIDIA A100 (PCIe) (40960 MiB, +40000 MiB free)",
         GpuView{"CUDA0", "NVIDIA A100 (PCIe)", 40960 * kMiB, 40000 * kMiB}},
        {"0 MiB total", "CUDA0: Ghost (0 MiB, 0 MiB free)", std::nullopt},
        {"figures not numbers", "CUDA0: Card (lots MiB, 10 MiB free)", std::nullopt},
        {"a figure of 2^44 MiB", "CUDA0: Card (17592186044416 MiB, 10 MiB free)", std::nullopt},
        {"no free ending", "CUDA0: Card (100 MiB, 10 MiB)", std::nullopt},
        {"no figures split", "CUDA0: Card (100 MiB free)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_device_list(c.line);
        if (c.want) {
            // Stops the test on a wrong count, as got[0] would be out of range on an empty list.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], *c.want);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    EXPECT_EQ(parse_device_list(kTwoGpus + "CUDA2: Bad (x MiB, 1 MiB free)\n").size(), 2u) << "bad lines only left out";
}

TEST(GpuListingTest, MemoryFiguresLeaveAGibibytePerGpu) {
    const auto two = parse_device_list(kTwoGpus);
    // 23000 - 1024 = 21976 MiB from the first card and 0 from the second. The subtraction stops at
    // 0 for each card, so a nearly full GPU doesn't take away from another's share.
    const std::uint64_t usable = 21'976 * kMiB;
    EXPECT_EQ(memory_for_sizing(two), usable);
    const auto totals = memory_totals(two);
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->usable_bytes, usable);
    EXPECT_EQ(totals->names, (std::vector<std::string>{"NVIDIA GeForce RTX 4090", "NVIDIA RTX A2000"}));

    // 800 MiB free is under the gibibyte held back. Sizing then gets 0, a GPU with no room, while
    // the totals give no value at all.
    const GpuList small{{GpuView{"CUDA0", "Small", 2048 * kMiB, 800 * kMiB}}};
    EXPECT_EQ(memory_for_sizing(small), 0u);
    EXPECT_EQ(memory_totals(small), std::nullopt);
    // A list with no GPUs in it gives no figure, which differs from the 0 above: there is no GPU
    // to size by.
    const GpuList none{std::vector<GpuView>{}};
    EXPECT_EQ(memory_for_sizing(none), std::nullopt);
    EXPECT_EQ(memory_totals(none), std::nullopt);
}

// Follows one build through a listing, a skipped one, an empty one and a failed one. The order
// matters, since the run counts add up over the whole test.
TEST(GpuListingTest, RefreshListsOncePerIntervalAndAtOnceAfterForget) {
    // The list and the time of the last listing outlive a test, so what an earlier one left behind
    // has to go first.
    forget_gpus();
    BuildFolder build;
    build.answer(kTwoGpus);
    // Time moves only through advance(), so the interval is tested without waiting. The settings
    // keep a pointer to this clock, which has to live through the calls below.
    runtime::ManualClock clock;
    GpuListingSettings settings;
    settings.clock = &clock;
    log::Capture logs{"strell_core::engines::gpu"};

    refresh_gpus(build.dir.path(), kGpuRefreshInterval, settings);
    ASSERT_EQ(build.runs(), 1u);
    EXPECT_EQ(read_text(build.dir / "list-devices.runs").substr(0, build.dir.path().string().size()),
              build.dir.path().string())
        << "the build folder leads the library path";
    ASSERT_TRUE(gpus_seen());
    EXPECT_EQ(gpus_seen()->size(), 2u);
    EXPECT_TRUE(logs.contains(log::Level::Info, "GPU memory",
                              {{"device", "CUDA0"}, {"total_mib", "24564"}, {"free_mib", "23000"}}))
        << logs.text();

    // 30 seconds after the listing is still inside the interval; the further 90 bring it to 120,
    // past it.
    clock.advance(30s);
    refresh_gpus(build.dir.path(), kGpuRefreshInterval, settings);
    EXPECT_EQ(build.runs(), 1u);
    clock.advance(90s);
    // The title alone with exit code 0 is a successful listing of no devices. It replaces the two
    // GPUs with an empty list, unlike a failure, which leaves the list alone.
    build.answer(kTitle);
    refresh_gpus(build.dir.path(), kGpuRefreshInterval, settings);
    EXPECT_EQ(build.runs(), 2u);
    EXPECT_EQ(gpus_seen(), GpuList(std::vector<GpuView>{}));
    EXPECT_TRUE(logs.find(log::Level::Info, "no GPU found; sizing models by system memory"));

    forget_gpus();
    EXPECT_EQ(gpus_seen(), std::nullopt);
    // The output names two good GPUs, but exit code 1 means none of it may be used.
    build.answer(kTwoGpus, "", "1");
    refresh_gpus(build.dir.path(), kGpuRefreshInterval, settings);
    EXPECT_EQ(build.runs(), 3u) << "at once after forget";
    EXPECT_EQ(gpus_seen(), std::nullopt) << "a failed listing keeps the list";
    EXPECT_TRUE(logs.find(log::Level::Info, "GPU memory not read; sizing models by system memory"));
    // The clock has not moved since the failed run, so that failure must count as the last
    // listing; otherwise each call would start the program again.
    refresh_gpus(build.dir.path(), kGpuRefreshInterval, settings);
    EXPECT_EQ(build.runs(), 3u) << "and waits its interval";
}

// Checks the outcome, the text and the last flag of DeviceCheck together. The flag is true when
// the build ran but its kind of GPU could not be used, and false for a missing library or a
// signal.
TEST(GpuListingTest, DeviceCheckOfABuild) {
    // The home folder in stderr is written as ~ in the message, so HOME must match the path used
    // below.
    ScopedEnv home("HOME", "/home/tester");
    // Only the last line that isn't blank goes into the message, with the spaces around it
    // trimmed; the empty line at the end must not be picked.
    const std::string cuda_stderr = "ggml_cuda_init: found 1 CUDA devices\n"
                                    "CUDA error: no kernel image is available for execution on the device\n"
                                    "  in /home/tester/engines/llm/llama/ggml-cuda.so  \n\n";
    // The prefix is matched with its case, so "cuda" doesn't find CUDA0, and it is repeated in the
    // message as given. With nothing on stderr the message ends right after the colon.
    const struct {
        const char* name;
        std::string out, err, exit;
        const char* prefix;
        DeviceCheck want;
    } cases[] = {
        {"seen", kTwoGpus, "", "0", "CUDA", {DeviceCheck::Outcome::Seen, "", false}},
        {"no device of the kind", "Vulkan0: Card (8192 MiB, 8000 MiB free)\n", "", "0", "CUDA",
         {DeviceCheck::Outcome::Failed, "llama-server found no CUDA device", true}},
        {"prefix case", kTwoGpus, "", "0", "cuda", {DeviceCheck::Outcome::Failed, "llama-server found no cuda device", true}},
        {"failing exit, GPU failure", "", cuda_stderr, "3", "CUDA",
         {DeviceCheck::Outcome::Failed,
          "llama-server couldn't list its devices (exit code 3): in ~/engines/llm/llama/ggml-cuda.so", true}},
        {"failing exit, other failure", "", "error: missing library\n", "255", "Vulkan",
         {DeviceCheck::Outcome::Failed, "llama-server couldn't list its devices (exit code 255): error: missing library",
          false}},
        {"a signal", "", "", "signal", "CUDA",
         {DeviceCheck::Outcome::Failed, "llama-server couldn't list its devices (a signal): ", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a list, so a list seen afterwards can only come from its own
        // check.
        forget_gpus();
        BuildFolder build;
        build.answer(c.out, c.err, c.exit);
        EXPECT_EQ(check_build_devices(build.dir.path(), c.prefix), c.want);
        if (c.want.outcome == DeviceCheck::Outcome::Seen) {
            EXPECT_EQ(gpus_seen()->size(), 2u);
        } else {
            // This includes the Vulkan0 case, where the listing itself worked: a build that failed
            // its check must not supply the list.
            EXPECT_EQ(gpus_seen(), std::nullopt) << "the list stays as it was";
        }
    }
    // With no llama-server in the folder there is nothing to start, which is NotRun and not a
    // failure of the build.
    TempDir empty("strell-gpu-none");
    EXPECT_EQ(check_build_devices(empty.path(), "CUDA").outcome, DeviceCheck::Outcome::NotRun);
}

}  // namespace
}  // namespace strell_core::engines::gpu
