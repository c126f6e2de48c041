// The unusable-build records: the file's bytes, when a record holds, how a
// recording keeps and drops records, and what an engine's output says.

#include "core/store/unusable_builds.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/store/gpu_probe.hpp"
#include "core/base/text.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::store {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

const std::optional<std::string> kDriver = "566.36 (CUDA 12.7)";

class UnusableBuildsTest : public ::testing::Test {
protected:
    TempDir root{"strell-unusable"};
    fs::path file() const { return root.path() / "engines" / "llm" / "unusable-builds.json"; }
};

TEST_F(UnusableBuildsTest, WritesTheRecordsAsTheFileHoldsThem) {
    ASSERT_FALSE(record_unusable_build(root.path(), "cuda-12.4", "aa11", kDriver, "CUDA error: no kernel image"));
    ASSERT_FALSE(record_unusable_build(root.path(), "vulkan", "dd44", std::nullopt, "vk::ErrorDeviceLost"));
    // The second recording ran without a driver: the first record no longer
    // applied and left the file.
    EXPECT_EQ(read_text(file()),
              "[\n"
              "  {\n"
              "    \"build\": \"vulkan\",\n"
              "    \"sha256\": \"dd44\",\n"
              "    \"driver\": null,\n"
              "    \"strell\": \"" STRELL_VERSION "\",\n"
              "    \"error\": \"vk::ErrorDeviceLost\"\n"
              "  }\n"
              "]");
}

TEST_F(UnusableBuildsTest, ARecordHoldsForItsDriverOrItsProgramVersion) {
    write_text(file(), R"j([
      {"build": "cuda-12.4", "sha256": "aa11", "driver": "566.36 (CUDA 12.7)", "strell": "1.0.0", "error": "e"},
      {"build": "vulkan", "sha256": "dd44", "driver": null, "strell": ")j" STRELL_VERSION R"j(", "error": "e"},
      {"build": "cuda-13.5", "driver": null, "strell": ")j" STRELL_VERSION R"j(", "error": "no digest: no pair"},
      {"build": "vulkan", "sha256": "old", "error": "an older program wrote it"}])j");
    EXPECT_EQ(unusable_build_pairs(root.path(), kDriver), (std::vector<UnusablePair>{{"cuda-12.4", "aa11"}}));
    EXPECT_EQ(unusable_build_pairs(root.path(), std::string("570.1 (CUDA 12.8)")), std::vector<UnusablePair>{});
    EXPECT_EQ(unusable_build_pairs(root.path(), std::nullopt), (std::vector<UnusablePair>{{"vulkan", "dd44"}}));
}

TEST_F(UnusableBuildsTest, RecordingKeepsOneOfEachAndDropsWhatNoLongerApplies) {
    ASSERT_FALSE(record_unusable_build(root.path(), "cuda-12.4", "aa11", kDriver, "first"));
    ASSERT_FALSE(record_unusable_build(root.path(), "cuda-12.4", "aa11", kDriver, "again"));
    ASSERT_EQ(load_unusable_builds(root.path()).size(), 1u);
    EXPECT_EQ(load_unusable_builds(root.path())[0].error, "first");

    ASSERT_FALSE(record_unusable_build(root.path(), "cuda-12.4", "ee55", kDriver, "a new archive"));
    EXPECT_EQ(load_unusable_builds(root.path()).size(), 2u);

    ASSERT_FALSE(record_unusable_build(root.path(), "vulkan", "dd44", std::string("570.1 (CUDA 12.8)"), "new driver"));
    const auto after = load_unusable_builds(root.path());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].build, "vulkan");
}

TEST_F(UnusableBuildsTest, OneBadRecordReadsAsNone) {
    const std::string fine =
        R"j({"build": "cuda-12.4", "sha256": "aa11", "driver": "566.36 (CUDA 12.7)", "error": "fine"})j";
    const std::string bad[] = {
        "[" + fine + R"(, {"build": "vulkan", "sha256": "dd44"}])",
        "[" + fine + R"(, {"build": "vulkan", "error": "e", "error": "twice"}])",
        "[" + fine + R"(, {"build": "vulkan", "error": 3}])",
        "[" + fine + R"(, {"build": "vulkan", "error": "e", "strell": null}])",
        fine,
        "[" + fine + ", not json]",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        write_text(file(), text);
        EXPECT_TRUE(load_unusable_builds(root.path()).empty());
    }
    ASSERT_FALSE(record_unusable_build(root.path(), "vulkan", "dd44", kDriver, "new"));
    EXPECT_EQ(load_unusable_builds(root.path()).size(), 1u) << "the bad file replaced";
}

TEST_F(UnusableBuildsTest, SimultaneousRecordingsBothLand) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] {
            (void)record_unusable_build(root.path(), "cuda-12.4", "sha" + std::to_string(i), kDriver, "e");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_unusable_builds(root.path()).size(), 8u);
}

TEST_F(UnusableBuildsTest, AFailedBuildIsRecordedOnlyForItsKind) {
    ScopedEnv path("PATH", root.path().string());  // no nvidia-smi: no driver
    GpuProbe probe;
    EXPECT_EQ(*record_failed_build(root.path(), "cuda-12.4", "aa11", "e", GpuFailureKind::VulkanFailure, probe), false);
    EXPECT_EQ(*record_failed_build(root.path(), "vulkan", "dd44", "e", GpuFailureKind::CudaFailure, probe), false);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(*record_failed_build(root.path(), "cuda-12.4", "aa11", "e", GpuFailureKind::CudaFailure, probe), true);
    EXPECT_EQ(unusable_build_pairs(root.path(), std::nullopt), (std::vector<UnusablePair>{{"cuda-12.4", "aa11"}}));
}

TEST(MarkBuildUnusableTest, RecognisesGpuBuildFailures) {
    ScopedEnv home("HOME", "/home/tester");
    std::string long_text = "CUDA error: no kernel image is available for execution on the device ";
    while (long_text.size() < 700) long_text += "é";
    const std::string cut = std::string(text::first_code_points(long_text, 300));
    const struct {
        const char* name;
        std::string text;
        std::optional<GpuFailure> want;
    } cases[] = {
        {"prefix dropped, PTX case kept",
         "loading\n[12:00] ggml: CUDA error: the provided PTX was compiled with an unsupported toolchain\n",
         GpuFailure{GpuFailureKind::CudaFailure, "CUDA error: the provided PTX was compiled with an unsupported toolchain"}},
        {"CUDA error alone", "CUDA error: out of memory\n", std::nullopt},
        {"a later line matches", "CUDA error: out of memory\r\nggml_cuda: cuda error: device kernel image is invalid\r\n",
         GpuFailure{GpuFailureKind::CudaFailure, "ggml_cuda: cuda error: device kernel image is invalid"}},
        {"Vulkan in mixed case", "  ggml_vulkan: vk::Queue::submit: ErrorDeviceLost  \n",
         GpuFailure{GpuFailureKind::VulkanFailure, "ggml_vulkan: vk::Queue::submit: ErrorDeviceLost"}},
        {"the home folder", "Vulkan ErrorInitializationFailed in /home/tester/engines/ggml-vulkan.so",
         GpuFailure{GpuFailureKind::VulkanFailure, "Vulkan ErrorInitializationFailed in ~/engines/ggml-vulkan.so"}},
        {"300 characters of multibyte text", long_text, GpuFailure{GpuFailureKind::CudaFailure, cut}},
        {"nothing known", "all fine\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mark_build_unusable(c.text), c.want);
    }
    EXPECT_EQ(text::first_code_points(cut, 1000).size(), cut.size());
    EXPECT_GT(cut.size(), 300u) << "cut by characters, not bytes";
}

}  // namespace
}  // namespace strell_core::store
