// The main loop's handling of download outcomes: the progress record and its
// rate, the 5-point steps, the end of a download and outcomes of a replaced one.

#include <gtest/gtest.h>

#include "core/daemon/deploy_flow.hpp"
#include "core/log/capture.hpp"
#include "core/paths.hpp"
#include "core/state/desired.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace daemon = strell_core::daemon;
namespace job = strell_core::daemon::job_outcome;
namespace md = strell_core::daemon::model_downloads;
namespace state = strell_core::state;
using strell_core::log::Capture;
using strell_core::log::Level;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

TEST(DownloadRate, SamplesASecondApartAreSmoothed) {
    const Instant t0{};
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t bytes;
        double rate;
    };
    const Step steps[] = {
        {0ms, 0, 0},          // the first sample only
        {500ms, 400, 0},      // too soon: unchanged
        {1000ms, 1000, 1000},  // the first estimate is taken whole
        {3000ms, 5000, 0.3 * 2000 + 0.7 * 1000},
        {2000ms, 9000, 0.3 * 2000 + 0.7 * 1000},  // earlier than the sample: 0 s, too soon
        {5000ms, 4000, 0.7 * (0.3 * 2000 + 0.7 * 1000)},  // fewer bytes: a rate of 0
    };
    // One record goes through all rows. The report at 500 ms must not become the new sample: the
    // one at 1000 ms would then be just half a second later and give no estimate.
    md::DownloadProgress record;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        md::update_download_rate(record, t0 + s.at, s.bytes);
        EXPECT_DOUBLE_EQ(record.bytes_per_sec, s.rate);
    }
}

// Holds one pipeline, "p", with a download under way, and feeds outcomes to run_deploy as the main
// loop would. An outcome is matched to the download by its generation.
class DeployFlow : public ::testing::Test {
protected:
    strell_test_support::TempDir dir{"deploy-flow"};
    fs::path root = dir / "root";
    state::DesiredState desired;
    md::DownloadRegistry registry;
    std::vector<strell_core::engines::EngineHealth> engines;
    Instant now{};

    DeployFlow() {
        fs::create_directories(root / "state");
        state::LanguageModel lm;
        lm.pipeline_id = "p";
        lm.model_name = "p.gguf";
        desired.pipelines.push_back(state::PipelineEntry{lm});
        // Generation 2 is the current one here and must agree with the entry's last field below;
        // outcomes sent with 1 stand for a download that was replaced.
        registry.download_generations["p"] = 2;
        registry.downloads["p"] = md::DownloadEntry{"p.gguf", {"c2"}, {}, 2};
        registry.download_progress["p"] = {};
    }

    void take(daemon::ModelJobOutcome outcome) {
        // The tests look at desired and registry after the call, so the scope has to refer to the
        // fixture's own members and not to copies. The instant stays the same throughout, so no
        // time passes between two reports.
        daemon::DeployScope scope{desired, registry, engines, root, now};
        daemon::run_deploy(scope, std::move(outcome));
    }
    void progress(std::uint64_t done, std::optional<std::uint64_t> total, std::uint64_t generation = 2) {
        take(job::DownloadProgress{"p", generation, done, total});
    }
};

TEST_F(DeployFlow, PercentsAreShownInStepsOfFiveAndAtTheEnd) {
    Capture logs{"strell_core::daemon::model_downloads"};
    std::vector<int> shown;
    for (int pct : {3, 4, 7, 12, 12, 15, 99, 100}) {
        // Out of 1000 bytes, ten times the percent gives it exactly, with no rounding: 7 becomes
        // 70 of 1000.
        progress(static_cast<std::uint64_t>(pct) * 10, 1000);
        const int now_shown = registry.download_progress.at("p").pct;
        // Keeps a value when it differs from the one before; the record's starting 0 isn't counted
        // as shown.
        if (shown.empty() ? now_shown != 0 : now_shown != shown.back()) shown.push_back(now_shown);
    }
    // From 0, the reports of 3 and 4 are less than five points on, so 7 is the first shown. 12 is
    // exactly five further and counts, 15 is just three further and doesn't, and 100 is shown
    // although it is one point after 99.
    EXPECT_EQ(shown, (std::vector<int>{7, 12, 99, 100}));
    EXPECT_EQ(registry.download_progress.at("p").done_bytes, 1000u);
    EXPECT_TRUE(logs.find(Level::Info, "downloading p.gguf: 100%"));

    // Without a length nothing is shown; a replaced download's count is ignored.
    registry.download_progress["p"] = {};
    // The bytes are still recorded when the total is unknown; just the percent can't be worked
    // out.
    progress(500, std::nullopt);
    EXPECT_EQ(registry.download_progress.at("p").pct, 0);
    EXPECT_EQ(registry.download_progress.at("p").done_bytes, 500u);
    progress(900, 1000, 1);
    EXPECT_EQ(registry.download_progress.at("p").done_bytes, 500u);
}

TEST_F(DeployFlow, ADownloadsEndMarksItInstalledOrKeepsItsFailure) {
    Capture logs{"strell_core::daemon"};
    // A replaced download's end changes nothing.
    take(job::Downloaded{"p", std::string("c1"), 1});
    take(job::DownloadFailed{"p", "http: reset", "http: reset", std::nullopt, 1, false});
    EXPECT_TRUE(registry.downloads.contains("p"));
    EXPECT_FALSE(desired.pipelines[0].installed);
    EXPECT_FALSE(registry.download_errors.contains("p"));

    // The two texts go different ways: the first, with the raw reply, is logged, and the second is
    // kept in download_errors.
    take(job::DownloadFailed{"p", "control api: 404 {}", "not offered", std::nullopt, 2, false});
    EXPECT_FALSE(registry.downloads.contains("p"));
    EXPECT_FALSE(registry.download_progress.contains("p"));
    EXPECT_EQ(registry.download_errors.at("p"), "not offered");
    EXPECT_TRUE(logs.contains(Level::Warn, "download failed", {{"pipeline_id", "p"}, {"error", "control api: 404 {}"}}));

    registry.download_generations["p"] = 3;
    // A cancellation is not kept as a failure, and it also removes "not offered", left there by
    // the failure above.
    take(job::DownloadFailed{"p", "cancelled", "cancelled", std::nullopt, 3, true});
    EXPECT_FALSE(registry.download_errors.contains("p"));

    // Sets up a new download with an old error beside it, to show that success clears the entry,
    // the progress and the error together.
    registry.download_generations["p"] = 4;
    registry.download_errors["p"] = "older";
    registry.downloads["p"] = md::DownloadEntry{"p.gguf", {}, {}, 4};
    registry.download_progress["p"] = {};
    take(job::Downloaded{"p", std::nullopt, 4});
    EXPECT_TRUE(desired.pipelines[0].installed);
    EXPECT_FALSE(registry.downloads.contains("p"));
    EXPECT_FALSE(registry.download_progress.contains("p"));
    EXPECT_FALSE(registry.download_errors.contains("p"));
    EXPECT_TRUE(logs.find(Level::Info, "model installed: p.gguf"));
    // The state file under root must name the model by now, so the change has reached the disk as
    // well as memory.
    EXPECT_NE(strell_test_support::read_text(strell_core::paths::desired_file(root)).find("p.gguf"), std::string::npos);
}

TEST_F(DeployFlow, ADownloadForAPipelineThatLeftIsACancellation) {
    // "gone" is not among the desired pipelines, so even a successful download is turned into a
    // cancelled failure. The command id and generation are carried over from the original outcome.
    auto normal = daemon::normalise_job_outcome(job::Downloaded{"gone", std::string("c9"), 7}, desired);
    const auto* failed = std::get_if<job::DownloadFailed>(&normal);
    // get_if gives null for another alternative, so the test has to stop here before it reads
    // through the pointer.
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->pipeline_id, "gone");
    EXPECT_EQ(failed->error, "deploy cancelled");
    EXPECT_EQ(failed->detail, "deploy cancelled");
    EXPECT_EQ(failed->command_id, std::optional<std::string>("c9"));
    EXPECT_EQ(failed->generation, 7u);
    EXPECT_TRUE(failed->cancelled);
    // "p" is still desired, so its outcome keeps its type.
    auto kept = daemon::normalise_job_outcome(job::Downloaded{"p", std::nullopt, 2}, desired);
    EXPECT_TRUE(std::holds_alternative<job::Downloaded>(kept));

    Capture logs{"strell_core::daemon"};
    take(job::JobFinished{"model removed", std::nullopt, std::string("io: busy"), std::nullopt});
    EXPECT_TRUE(logs.contains(Level::Warn, "background job failed", {{"error", "io: busy"}}));
}

}  // namespace
