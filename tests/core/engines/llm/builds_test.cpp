/*
 * Drives choose_engine_build against a scripted store and checks which engine build it settles on,
 * what it writes down and what it logs. StoreDouble answers from a list of offered builds and
 * keeps the calls made to it; BuildChoice fills it with a failing CUDA build ahead of a working
 * Vulkan one, and choose() runs the coroutine to its end. A test adjusts the double, calls
 * choose(), then reads the double and the captured log. The double keeps its state between calls,
 * so a second choose() in one test plays the next start. The last test checks how the pin variable
 * is read.
 */
#include "core/engines/llm/builds.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/log/capture.hpp"
#include "core/store/build_pin.hpp"
#include "core/store/unusable_builds.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core::engines::llm;
using strell_core::engines::gpu::DeviceCheck;
using strell_core::Result;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

constexpr const char* kBuildsLog = "strell_core::engines::llm::builds";

// One build the store can install: its name, digest and what its device
// listing says.
struct OfferedBuild {
    // The full name with its platform prefix. Skip entries and records hold the flavour instead:
    // linux-x64-cuda-12.4 is matched as cuda-12.4.
    std::string name;
    std::string sha256;
    DeviceCheck check;
};

// The store's side as the choice sees it: installs the first offered build
// that no skip entry matches (the installed one when none is left), and
// remembers every call.
class StoreDouble final : public EngineBuildStore {
public:
    // Order matters: an attempt takes the first entry that isn't skipped, so this is also the
    // store's order of preference.
    std::vector<OfferedBuild> offered;
    // The probe's answer: GPU builds in its order, and the driver.
    std::size_t gpu_builds = 0;
    // Compared with the records and written into the marker, so changing it between two calls to
    // choose() plays a driver update.
    std::optional<std::string> driver;
    std::vector<strell_core::store::Unusable> records;
    // While set, llama-swap and model engine installs both fail, before either is counted.
    std::optional<strell_core::CoreError> ensure_error;
    bool record_fails = false;

    // One skip list for each call that isn't for llama-swap, in call order; pins grows in step
    // with it.
    std::vector<std::vector<SkipEntry>> llama_attempts;
    std::vector<std::optional<std::string>> pins;
    std::size_t swap_installs = 0, checks = 0, forgets = 0, record_reads = 0;
    std::optional<std::string> marker;
    std::optional<std::string> installed_name, installed_sha;

    boost::asio::awaitable<Result<void>> ensure_engine_artifact(strell_core::http::Client, std::string component,
                                                                std::optional<std::string> pin, fs::path,
                                                                std::vector<SkipEntry> skip, UnpackRoutine) override {
        if (ensure_error) co_return strell_core::unexpected(*ensure_error);
        if (component == "llama-swap") {
            ++swap_installs;
            co_return Result<void>{};
        }
        llama_attempts.push_back(skip);
        pins.push_back(pin);
        for (const auto& b : offered) {
            const std::string flavour(strell_core::store::build_flavour(b.name));
            // An entry without a digest skips the whole flavour; one with a digest skips just that
            // download. Given {cuda-12.4, c1}, a cuda-12.4 build with digest c2 would still
            // install.
            const bool skipped = std::any_of(skip.begin(), skip.end(), [&](const SkipEntry& e) {
                return e.flavour == flavour && (!e.sha256 || *e.sha256 == b.sha256);
            });
            if (skipped) continue;
            installed_name = b.name;
            installed_sha = b.sha256;
            co_return Result<void>{};
        }
        co_return Result<void>{};  // nothing else: the installed one stays
    }
    strell_core::store::GpuProbeSummary device_builds() override { return {gpu_builds, driver}; }
    std::optional<std::string> read_artifact_build(const fs::path&) override { return installed_name; }
    std::optional<std::string> read_artifact_sha256(const fs::path&) override { return installed_sha; }
    DeviceCheck check_build_gpu(const fs::path&, std::string_view) override {
        ++checks;
        // Goes by the installed name, so the answer follows the last install; without a match it
        // is a default DeviceCheck.
        for (const auto& b : offered)
            if (b.name == installed_name) return b.check;
        return {};
    }
    // The records that hold, by the store's own rule.
    std::vector<SkipEntry> unusable_builds(const fs::path&, const std::optional<std::string>& drv) override {
        ++record_reads;
        std::vector<SkipEntry> out;
        // The current driver goes into the rule, so a record made under another one can drop out.
        // A record without a digest is left out too, as it would skip the whole flavour.
        for (const auto& r : records)
            if (strell_core::store::record_applies(r, drv) && r.sha256) out.push_back(SkipEntry{r.build, r.sha256});
        return out;
    }
    Result<void> record_unusable_build(const fs::path&, const std::string& flavour, const std::string& sha256,
                                       const std::optional<std::string>& drv, const std::string& error) override {
        // Fails before anything is stored, so a later unusable_builds() doesn't know of this
        // build.
        if (record_fails) return strell_core::unexpected(strell_core::CoreError::other("disk full"));
        records.push_back(strell_core::store::Unusable{flavour, sha256, drv, STRELL_VERSION, error});
        return {};
    }
    std::optional<std::string> read_build_checked(const fs::path&) override { return marker; }
    void write_build_checked(const fs::path&, const std::string& key) override { marker = key; }
    void forget_gpus_seen() override { ++forgets; }
    void probe_gpus(const fs::path&, std::chrono::seconds) override {}
};

// The last field tells a verdict from a hiccup: a failure with true is recorded against the build,
// while one with false (kFlaky) moves on to the next build and leaves no record.
const DeviceCheck kListed{DeviceCheck::Outcome::Seen, "", false};
const DeviceCheck kNoCuda{DeviceCheck::Outcome::Failed, "llama-server found no CUDA device", true};
const DeviceCheck kNoVulkan{DeviceCheck::Outcome::Failed, "llama-server found no Vulkan device", true};
const DeviceCheck kFlaky{DeviceCheck::Outcome::Failed, "llama-server couldn't list its devices (a signal): ", false};

struct BuildChoice : ::testing::Test {
    strell_core::runtime::Runtime rt;
    TempDir root;
    StoreDouble store;
    // Clears a pin from the environment the tests run in, which would otherwise turn a choice into
    // one unchecked attempt. A test that wants a pin sets it in a scope of its own.
    ScopedEnv unpinned{std::string(strell_core::store::kEngineBuildVariable), std::nullopt};
    Capture logs{kBuildsLog};

    void SetUp() override {
        store.gpu_builds = 2;
        store.driver = "550.54 (CUDA 12.4)";
        // By default the CUDA build installs first and fails its listing, then Vulkan passes, so
        // the plain build isn't reached.
        store.offered = {{"linux-x64-cuda-12.4", "c1", kNoCuda},
                         {"linux-x64-vulkan", "v1", kListed},
                         {"linux-x64", "p1", {}}};
    }

    // Runs one whole choice and blocks until it ends. The client is there because the call takes
    // one; the double ignores it.
    Result<std::optional<std::string>> choose() {
        auto client = strell_core::http::Client::create();
        return rt.block_on(choose_engine_build(root.path(), *client, store, rt.blocking()));
    }
};

TEST_F(BuildChoice, APinIsOneAttemptWithoutChecksOrRecords) {
    // The blanks and capitals have to be gone by the time the store gets the pin.
    ScopedEnv pin(std::string(strell_core::store::kEngineBuildVariable), std::string(" CUDA-12.4 "));
    auto chosen = choose();
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    // This build's listing would fail, so its being chosen shows that a pin goes past the check.
    EXPECT_EQ(*chosen, "linux-x64-cuda-12.4");
    EXPECT_EQ(store.llama_attempts.size(), 1u);
    EXPECT_EQ(store.pins.front(), "cuda-12.4");
    EXPECT_EQ(store.checks, 0u);
    EXPECT_EQ(store.record_reads, 0u);
    EXPECT_FALSE(store.marker);
    EXPECT_EQ(store.swap_installs, 1u);
    // The driver reads none although the double has one set: a pinned choice is logged without it.
    EXPECT_TRUE(logs.contains(Level::Info, "model engine build",
                              {{"build", "linux-x64-cuda-12.4"}, {"driver", "none"}, {"pinned", "true"}}))
        << logs.text();
}

TEST_F(BuildChoice, AStoreErrorIsReturnedUnchanged) {
    // Comparing the whole text shows that the error gains no prefix on its way through.
    store.ensure_error = strell_core::CoreError::artifact_store("the store can't be reached");
    auto chosen = choose();
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().to_string(), store.ensure_error->to_string());
    EXPECT_EQ(store.swap_installs, 0u);
}

TEST_F(BuildChoice, WithoutGpuToolsThePlainBuildIsTakenUnchecked) {
    store.gpu_builds = 0;
    store.driver.reset();
    store.offered = {{"linux-x64", "p1", {}}};
    auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "linux-x64");
    EXPECT_EQ(store.llama_attempts.size(), 1u);
    EXPECT_EQ(store.checks, 0u);
}

TEST_F(BuildChoice, ACudaBuildWithoutCudaDevicesIsRecordedAndVulkanCheckedNext) {
    // The first attempt installs c1, whose listing fails and is recorded; the second installs v1,
    // whose listing passes and sets the marker.
    auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "linux-x64-vulkan");
    ASSERT_EQ(store.llama_attempts.size(), 2u);
    // Skipped by its record's digest and, within this choice, by its flavour.
    EXPECT_EQ(store.llama_attempts[1],
              (std::vector<SkipEntry>{{"cuda-12.4", std::string("c1")}, {"cuda-12.4", std::nullopt}}));
    ASSERT_EQ(store.records.size(), 1u);
    EXPECT_EQ(store.records[0].build, "cuda-12.4");
    EXPECT_EQ(store.records[0].sha256, "c1");
    EXPECT_EQ(store.records[0].driver, "550.54 (CUDA 12.4)");
    // The marker joins digest, flavour and driver, so a change in one of them gives a different
    // key.
    EXPECT_EQ(store.marker, "v1 vulkan 550.54 (CUDA 12.4)");
    EXPECT_TRUE(logs.contains(Level::Warn, "this engine build can't use the GPU here; trying the next",
                              {{"build", "cuda-12.4"}, {"why", "llama-server found no CUDA device"}}));

    // The next start skips the recorded build by its digest and reuses the
    // marker: no listing runs at all.
    store.llama_attempts.clear();
    // Set back so that the count below belongs to the second start alone; the records and the
    // marker stay.
    store.checks = 0;
    store.installed_name.reset();
    auto again = choose();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "linux-x64-vulkan");
    EXPECT_EQ(store.llama_attempts.front(), (std::vector<SkipEntry>{{"cuda-12.4", std::string("c1")}}));
    EXPECT_EQ(store.checks, 0u);

    // Under another driver the records don't apply and the marker doesn't match.
    store.driver = "560.1 (CUDA 12.6)";
    store.llama_attempts.clear();
    store.installed_name.reset();
    auto other_driver = choose();
    ASSERT_TRUE(other_driver);
    EXPECT_EQ(store.llama_attempts.front(), std::vector<SkipEntry>{});
    // Both listings run again: CUDA fails once more and Vulkan passes.
    EXPECT_EQ(store.checks, 2u);
    EXPECT_EQ(store.marker, "v1 vulkan 560.1 (CUDA 12.6)");
}

TEST_F(BuildChoice, WhenEveryBuildFailsTheLastOneFetchedStarts) {
    store.gpu_builds = 2;
    // Three builds against a probe count of two: the attempts end at that count plus one. The
    // third build is still fetched and checked, fails as well, and starts because no attempt is
    // left.
    store.offered = {{"linux-x64-cuda-12.4", "c1", kNoCuda},
                     {"linux-x64-vulkan", "v1", kNoVulkan},
                     {"linux-x64-cuda-12.2", "c3", kNoCuda}};
    auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(store.llama_attempts.size(), 3u);  // two candidates, one more attempt
    EXPECT_EQ(*chosen, "linux-x64-cuda-12.2");
    EXPECT_EQ(store.records.size(), 3u);
    EXPECT_TRUE(logs.contains(Level::Warn, "no engine build passed its GPU check; starting the last one fetched"))
        << logs.text();
}

TEST_F(BuildChoice, AKeptBuildTheSkipListNamesStartsUnchecked) {
    store.gpu_builds = 2;
    // After two failures both builds are on the skip list, so the third attempt installs nothing
    // and vulkan stays. It isn't listed a second time, hence two checks.
    store.offered = {{"linux-x64-cuda-12.4", "c1", kNoCuda}, {"linux-x64-vulkan", "v1", kNoVulkan}};
    auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "linux-x64-vulkan");
    EXPECT_EQ(store.checks, 2u);
    EXPECT_TRUE(logs.contains(Level::Warn,
                              "no other engine build could be fetched; starting the installed one, which this device "
                              "couldn't run before",
                              {{"build", "vulkan"}}))
        << logs.text();
    // The two ways to end without a passing build have separate warnings, and just the fitting one
    // may appear.
    EXPECT_FALSE(logs.find("no engine build passed its GPU check; starting the last one fetched"));
}

TEST_F(BuildChoice, AFailedListingIsTriedAgainNextTimeNotRecorded) {
    store.gpu_builds = 2;
    store.offered = {{"linux-x64-cuda-12.4", "c1", kFlaky}, {"linux-x64-vulkan", "v1", kListed}};
    auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "linux-x64-vulkan");
    EXPECT_TRUE(store.records.empty());
    EXPECT_TRUE(logs.contains(Level::Warn,
                              "this engine build couldn't list its GPUs; trying the next, and this one again at the "
                              "next start",
                              {{"build", "cuda-12.4"}}));
    // The next choice begins with an empty skip list: the entry by flavour lasted for the first
    // choice only, and no record took its place.
    store.installed_name.reset();
    store.llama_attempts.clear();
    ASSERT_TRUE(choose());
    EXPECT_EQ(store.llama_attempts.front(), std::vector<SkipEntry>{});
}

TEST_F(BuildChoice, ARecordThatCantBeWrittenIsWarnedAbout) {
    // Losing the record must not fail the choice; the store's error text goes into the warning.
    store.record_fails = true;
    auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(logs.contains(Level::Warn, "unusable engine build not kept; it's checked again at the next start",
                              {{"error", "disk full"}}));
}

TEST(EngineBuildPin, IsTrimmedLowerCasedAndRefusedWithOtherCharacters) {
    // Outer blanks and capitals are put right, but an underscore or an inner space voids the whole
    // value instead of being dropped from it. A value of nothing but blanks counts as unset.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {" Vulkan\t", "vulkan"}, {"CPU", "cpu"},   {"cuda-12.4", "cuda-12.4"},
        {"cuda_12", std::nullopt},    {"cu da", std::nullopt}, {"   ", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [value, pin] : cases) {
        ScopedEnv env(std::string(strell_core::store::kEngineBuildVariable), value);
        EXPECT_EQ(strell_core::store::engine_build_pin(), pin) << value.value_or("<unset>");
    }
}

}  // namespace
