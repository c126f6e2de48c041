// The build choice over the real engine-build store: a stand-in artifact
// store offers zip archives whose llama-server is a script answering the
// device listing, a fake rocm-smi on the test's PATH puts Vulkan first, and
// the records and the check marker land in the data root as files.

#include "core/engines/llm/store_builds.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/store/build_pin.hpp"
#include "core/store/unusable_builds.hpp"
#include "tests/core/store/store_test_support.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/fake_tools.hpp"

namespace strell_core::engines::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::ArchiveEntry;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;

// A llama-server that counts its runs and prints the listing packed beside
// it (built-ins and /bin only: the test's PATH holds nothing else).
const std::string kListingScript =
    "#!/bin/sh\nd=${0%/*}\necho run >> \"$d/list-devices.runs\"\nexec /bin/cat \"$d/list-devices.out\"\n";

class StoreBuildChoice : public ::testing::Test {
protected:
    HttpStandIn server;
    std::string base = store::testing::unique_base(server);
    std::string prefix = base.substr(server.base_url().size());
    ScopedEnv store_base{"TARNWICK_ARTIFACT_BASE", base};
    ScopedEnv unpinned{std::string(store::kEngineBuildVariable), std::nullopt};
    TempDir tools{"strell-tools"};
    ScopedEnv path{"PATH", tools.path().string()};
    TempDir root{"strell-choice"};
    fs::path llama = root / "engines" / "llm" / "llama";
    runtime::Runtime rt;
    log::Capture logs{"strell_core::engines::llm::builds"};
    std::string entries_llama, entries_swap;

    StoreBuildChoice() { strell_test_support::fake_tool(tools.path(), "rocm-smi", ""); }

    // Serves a zip of these entries as the component's build `name`; its
    // digest.
    std::string offer(std::string& entries, const std::string& component, const std::string& name,
                      const std::vector<ArchiveEntry>& files) {
        const std::string file = component + "-" + name + ".zip";
        const fs::path zip = root / "offered" / file;
        fs::create_directories(zip.parent_path());
        strell_test_support::write_zip(zip, files);
        const std::string bytes = read_text(zip);
        server.on("GET", prefix + "/files/" + file, StandInReply::text(bytes));
        const std::string sha = sha256::sha256_hex(bytes);
        if (!entries.empty()) entries += ", ";
        entries += store::testing::build_entry(name, "files/" + file, sha);
        return sha;
    }
    std::string offer_llama(const std::string& flavour, const std::string& listing) {
        const std::string name = store::testing::tag() + flavour;
        return offer(entries_llama, "llama-cpp", name,
                     {ArchiveEntry("llama-server", kListingScript, 0100755), ArchiveEntry("list-devices.out", listing)});
    }
    void publish() {
        offer(entries_swap, "llama-swap", store::testing::tag(), {ArchiveEntry("llama-swap", "#!/bin/sh\n", 0100755)});
        const std::string manifest = R"({"schema": 1, "defaults": {"engines": {"llama-cpp": "b7", "llama-swap": "s1"}},
            "engines": {"llama-cpp": {"b7": {)" + entries_llama + R"(}}, "llama-swap": {"s1": {)" + entries_swap +
                                     "}}}}";
        server.on("GET", prefix + "/index/manifest.v1.json", StandInReply::json(manifest));
    }

    Result<std::optional<std::string>> choose() {
        store::GpuProbe probe;
        store::BuildContext ctx{.client = store::testing::store_client(), .pool = &rt.blocking(), .probe = &probe};
        ctx.manifest.request_limit = 20s;
        ctx.download.answer_limit = 20s;
        ctx.download.stall_limit = 20s;
        ctx.installed_manifest_wait = 20s;
        StoreEngineBuilds builds(ctx);
        return rt.block_on(choose_engine_build(root.path(), ctx.client, builds, rt.blocking()));
    }
};

// Both builds ship the same bytes here: the plain build is still the one
// the folder names afterwards, not the Vulkan build those bytes came as.
TEST_F(StoreBuildChoice, AVulkanBuildThatListsNoVulkanDeviceIsRecordedAndThePlainBuildStarts) {
    const std::string vulkan_sha = offer_llama("-vulkan", "Available devices:\n");
    offer_llama("", "Available devices:\n");
    publish();

    auto chosen = choose();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, store::testing::tag());
    EXPECT_EQ(read_text(llama / ".artifact-build"), store::testing::tag());
    EXPECT_TRUE(fs::exists(root / "engines" / "llm" / "llama-swap"));
    const auto records = store::load_unusable_builds(root.path());
    ASSERT_EQ(records.size(), 1u) << read_text(store::unusable_builds_file(root.path()));
    EXPECT_EQ(records[0].build, "vulkan");
    EXPECT_EQ(records[0].sha256, vulkan_sha);
    EXPECT_EQ(records[0].driver, std::nullopt);
    EXPECT_EQ(records[0].error, "llama-server found no Vulkan device");
    EXPECT_FALSE(fs::exists(llama / kBuildCheckedFile)) << "the plain build needs no check";
    EXPECT_TRUE(logs.find(log::Level::Warn, "this engine build can't use the GPU here; trying the next")) << logs.text();
}

TEST_F(StoreBuildChoice, APassedCheckIsMarkedAndNotRunAgain) {
    const std::string vulkan_sha = offer_llama("-vulkan", "  Vulkan0: Test GPU (8192 MiB, 8000 MiB free)\n");
    offer_llama("", "Available devices:\n");
    publish();

    auto chosen = choose();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, store::testing::tag() + "-vulkan");
    // No driver: the key ends in the empty driver after its space.
    EXPECT_EQ(read_text(llama / kBuildCheckedFile), vulkan_sha + " vulkan ");
    EXPECT_EQ(strell_test_support::fake_tool_runs(llama, "list-devices"), 1u);

    auto again = choose();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(strell_test_support::fake_tool_runs(llama, "list-devices"), 1u) << "the marker holds";
    EXPECT_TRUE(store::load_unusable_builds(root.path()).empty());
}

}  // namespace
}  // namespace strell_core::engines::llm
