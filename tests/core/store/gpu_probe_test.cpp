// The build order from the GPU tools: fake nvidia-smi and rocm-smi scripts
// on a PATH of the test's own, and the pinned build.

#include "core/store/gpu_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include "core/log/capture.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::read_text;
using strell_test_support::fake_tool;
using strell_test_support::fake_tool_runs;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// Both texts are compared word for word with the probe's Warn events, so new wording in the probe
// has to be repeated here. The 5 seconds are fixed text: the silent case runs with a 300 ms limit
// and expects the same sentence.
constexpr const char* kNoAnswer = "nvidia-smi gave no answer within 5 seconds; CUDA builds left out";
constexpr const char* kNoCuda = "no CUDA version in nvidia-smi's answer; CUDA builds left out";


// 551.61 stands in the banner twice, as the tool's own version and as the driver's; the expected
// description "551.61 (CUDA 12.4)" is built from the labelled driver and CUDA numbers.
const std::string kSmi124 =
    "+------------------------------------------+\n"
    "| NVIDIA-SMI 551.61   Driver Version: 551.61   CUDA Version: 12.4 |\n"
    "| GPU  Name                    |\n";

// A CUDA build is listed when its version is no higher than the one the tool reports, newest
// first, then Vulkan, then the empty suffix for CPU. So 13.5 takes 13.5, 13.4 and 12.4, 13.0 takes
// 12.4 alone, and 12.2 takes no CUDA build. A tool that is there but fails still leaves Vulkan in
// the list; with no tool on PATH only CPU is left.
TEST(GpuProbeTest, OrdersBuildsByWhatTheToolsAnswer) {
    const struct {
        const char* name;
        std::optional<std::string> nvidia;  // none: not on PATH
        int code;
        bool silent;
        bool rocm;
        std::vector<std::string> suffixes;
        std::optional<std::string> driver;
        const char* warning;  // nullptr: none
        // Read only in the kNoCuda case: the first line of the answer that isn't blank, with its
        // outer spaces cut.
        std::string warned_line;
    } cases[] = {
        {"CUDA 12.4", kSmi124, 0, false, false, {"-cuda-12.4", "-vulkan", ""}, "551.61 (CUDA 12.4)", nullptr, ""},
        {"CUDA 13.5", "Driver Version: 590.1  CUDA Version: 13.5", 0, false, false,
         {"-cuda-13.5", "-cuda-13.4", "-cuda-12.4", "-vulkan", ""}, "590.1 (CUDA 13.5)", nullptr, ""},
        {"CUDA 13 reads as 13.0", "Driver Version: 580.2 CUDA Version: 13", 0, false, false,
         {"-cuda-12.4", "-vulkan", ""}, "580.2 (CUDA 13.0)", nullptr, ""},
        {"CUDA 12.2", "Driver Version: 535.1 CUDA Version: 12.2", 0, false, false, {"-vulkan", ""},
         "535.1 (CUDA 12.2)", nullptr, ""},
        {"12.4.1 does not parse", "\n  \n  NVIDIA-SMI header  \nCUDA Version: 12.4.1", 0, false, false,
         {"-vulkan", ""}, std::nullopt, kNoCuda, "NVIDIA-SMI header"},
        {"UMD and KMD labels", "KMD Version: 581.15 CUDA UMD Version: 13.5", 0, false, false,
         {"-cuda-13.5", "-cuda-13.4", "-cuda-12.4", "-vulkan", ""}, "581.15 (CUDA 13.5)", nullptr, ""},
        {"exit 1", kSmi124, 1, false, false, {"-vulkan", ""}, std::nullopt, kNoAnswer, ""},
        {"silent past the limit", kSmi124, 0, true, false, {"-vulkan", ""}, std::nullopt, kNoAnswer, ""},
        {"only rocm-smi", std::nullopt, 0, false, true, {"-vulkan", ""}, std::nullopt, kNoAnswer, ""},
        {"neither", std::nullopt, 0, false, false, {""}, std::nullopt, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("strell-gpu-probe");
        if (c.nvidia) fake_tool(dir.path(), "nvidia-smi", *c.nvidia, c.code, c.silent);
        if (c.rocm) fake_tool(dir.path(), "rocm-smi", "", 0);
        // PATH holds nothing but the case's folder, so a real nvidia-smi or rocm-smi on the test
        // machine can't answer.
        ScopedEnv path("PATH", dir.path().string());
        // A pin set in the developer's environment would keep the probe from asking the tools at
        // all.
        ScopedEnv pin("TARNWICK_ENGINE_BUILD", std::nullopt);
        log::Capture logs{"strell_core::store"};

        // A tool that answers ends the wait at once, so only the silent case
        // needs a short limit; the others get room for a slow start under load.
        GpuProbe probe(GpuProbeSettings{c.silent ? 300ms : 10s});
        EXPECT_EQ(probe.suffixes(), c.suffixes);
        EXPECT_EQ(probe.driver_description(), c.driver);
        const auto summary = probe.summary();
        // The last suffix is the empty one for CPU and isn't counted as a GPU build: "-cuda-12.4",
        // "-vulkan" and "" make 2.
        EXPECT_EQ(summary.gpu_builds, c.suffixes.size() - 1);
        EXPECT_EQ(summary.driver, c.driver);
        // Three questions were put to the probe above, yet the script may have run only once: the
        // answer is kept.
        if (c.nvidia) {
            EXPECT_EQ(fake_tool_runs(dir.path(), "nvidia-smi"), 1u) << "once per probe";
        }

        // Counting comes before the search for the text, so a second, unexpected warning fails the
        // case too.
        const std::size_t warnings = logs.count_if([](const log::Event& e) { return e.level == log::Level::Warn; });
        if (c.warning) {
            EXPECT_EQ(warnings, 1u) << logs.text();
            const auto warned = logs.find(log::Level::Warn, c.warning);
            ASSERT_TRUE(warned) << logs.text();
            if (std::string(c.warning) == kNoCuda) {
                EXPECT_EQ(*warned->field("nvidia_smi"), c.warned_line);
            }
        } else {
            EXPECT_EQ(warnings, 0u) << logs.text();
        }
        // The log names builds without the leading dash and leaves CPU out: {"-cuda-12.4",
        // "-vulkan", ""} becomes "cuda-12.4, vulkan", and a device with CPU alone gives an empty
        // text.
        std::string accel;
        for (const auto& s : c.suffixes)
            if (!s.empty()) accel += (accel.empty() ? "" : ", ") + s.substr(1);
        EXPECT_TRUE(logs.contains(log::Level::Info, "gpu probe (engine builds preferred in this order, cpu fallback)",
                                  {{"accel", accel}}))
            << logs.text();
    }
}

// A pin is read without regard to case or outer spaces and leaves that build plus CPU. "cuda 12"
// names no build and a blank value pins nothing, so both fall back to asking the tools.
TEST(GpuProbeTest, APinnedBuildLeavesTheToolsAlone) {
    const struct {
        const char* value;
        std::vector<std::string> suffixes;
    } cases[] = {{" Vulkan ", {"-vulkan", ""}}, {"cpu", {""}}, {"CUDA-12.4", {"-cuda-12.4", ""}},
                 {"cuda 12", {"-cuda-12.4", "-vulkan", ""}}, {"  ", {"-cuda-12.4", "-vulkan", ""}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir dir("strell-gpu-pin");
        // The tool would answer with CUDA 12.4, so a pin that is ignored shows up both in the
        // suffixes and in the run count.
        fake_tool(dir.path(), "nvidia-smi", kSmi124, 0);
        ScopedEnv path("PATH", dir.path().string());
        ScopedEnv pin("TARNWICK_ENGINE_BUILD", std::string(c.value));
        log::Capture logs{"strell_core::store"};
        GpuProbe probe;
        EXPECT_EQ(probe.suffixes(), c.suffixes);
        // Only the rows that fall back to the tools expect three suffixes (CUDA 12.4, Vulkan,
        // CPU); a pinned row has one or two. A new row has to keep to that, or this test of the
        // size misjudges it.
        const bool pinned = c.suffixes.size() != 3;
        EXPECT_EQ(fake_tool_runs(dir.path(), "nvidia-smi"), pinned ? 0u : 1u);
        if (pinned) {
            EXPECT_TRUE(logs.find(log::Level::Info, "engine build pinned by TARNWICK_ENGINE_BUILD")) << logs.text();
        }
    }
}

}  // namespace
}  // namespace strell_core::store
