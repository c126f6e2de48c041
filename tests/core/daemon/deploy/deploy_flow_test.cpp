// The main loop's handling of job outcomes: the progress record and its
// rate, the 5-point steps published to Control, the end of a download and
// the commands it answers, outcomes of a replaced or cancelled download, the
// end of an uninstall, a classifier whose inference didn't start, and the
// speech endpoint.

#include <gtest/gtest.h>

#include <fstream>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/core/daemon/deploy/command_bench.hpp"
#include "tests/support/eventually.hpp"

namespace command_bench {
namespace {

namespace fx = builder_fixture;
namespace job = strell_core::daemon::job_outcome;
using strell_core::log::Capture;
using strell_core::log::Level;
using Results = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// This and the next message both deploy p9 and differ only in the file. Sent during a download,
// the same file joins it and the other file replaces it.
constexpr std::string_view kDeployP9 = R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"a.gguf",
    "config":{"kind":"language_model","pipeline_id":"p9","model_name":"a.gguf"}})";
constexpr std::string_view kRedeployP9 = R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"b.gguf",
    "config":{"kind":"language_model","pipeline_id":"p9","model_name":"b.gguf"}})";

// Matches the published text field by field, in this order. An unknown total is written as 0.
std::string progress(std::string_view stage, int pct, std::uint64_t done, std::uint64_t total) {
    return R"({"stage":")" + std::string(stage) + R"(","progress_pct":)" + std::to_string(pct) +
           R"(,"bytes_done":)" + std::to_string(done) + R"(,"total_bytes":)" + std::to_string(total) + "}";
}

// A new sample weighs 0.3 and the previous estimate 0.7. A sample less than a second after the
// last one kept is passed over entirely and doesn't become the new starting point.
TEST(DownloadRate, SamplesASecondApartAreSmoothed) {
    using Instant = std::chrono::steady_clock::time_point;
    const Instant t0{};
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t bytes;
        double rate;
    };
    // At 1000 ms the rate is 1000 bytes over the full second since the sample at 0 ms, as the one
    // at 500 ms was not kept. At 3000 ms, 4000 more bytes in 2 s make 2000, smoothed to 1300. At
    // 5000 ms the count has fallen from 5000 to 4000, which counts as 0 and leaves 0.7 * 1300 =
    // 910.
    const Step steps[] = {
        {0ms, 0, 0},          // the first sample only
        {500ms, 400, 0},      // too soon: unchanged
        {1000ms, 1000, 1000},  // the first estimate is taken whole
        {3000ms, 5000, 0.3 * 2000 + 0.7 * 1000},
        {2000ms, 9000, 0.3 * 2000 + 0.7 * 1000},  // earlier than the sample: 0 s, too soon
        {5000ms, 4000, 0.7 * (0.3 * 2000 + 0.7 * 1000)},  // fewer bytes: a rate of 0
    };
    // One record runs through all the steps, so each expected rate depends on those before it and
    // the order matters.
    md::DownloadProgress record;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        md::update_download_rate(record, t0 + s.at, s.bytes);
        EXPECT_DOUBLE_EQ(record.bytes_per_sec, s.rate);
    }
}

class DeployFlow : public CommandBench {
protected:
    const std::string progress_key = transport::deploy_progress_key("d1", "p9");

    // p9 deploying a.gguf, started by c1.
    std::uint64_t deploying() {
        // Goes through the real command, so the registry assigns the generation. Tests put it into
        // the outcomes they make up; an outcome with another generation counts as a replaced
        // download's.
        command("c1", kDeployP9);
        return downloads.download_generations.at("p9");
    }
    void bytes(std::uint64_t generation, std::uint64_t done, std::optional<std::uint64_t> total) {
        outcome(job::DownloadProgress{"p9", generation, done, total});
    }
};

// The step is measured from the last percentage published, not from multiples of five. From 0, 3
// and 4 are too little and 7 is published. 12 is five further and goes out once, while 15 is only
// three past it. 99 goes out, and 100 follows although it is one point on, because the end is
// always shown.
TEST_F(DeployFlow, ProgressIsPublishedInStepsOfFiveAndTheEndAtAHundred) {
    Capture logs{"strell_core::daemon::model_downloads"};
    const std::uint64_t gen = deploying();
    // A tenth of a percent is one byte here, so 7 becomes 70 of 1000 and the percentages come out
    // exact.
    for (int pct : {3, 4, 7, 12, 12, 15, 99, 100}) bytes(gen, static_cast<std::uint64_t>(pct) * 10, 1000);
    // A replaced download's bytes change nothing.
    bytes(gen + 100, 5, 10);
    EXPECT_EQ(payloads_on(progress_key),
              (std::vector<std::string>{progress("downloading", 7, 70, 1000), progress("downloading", 12, 120, 1000),
                                        progress("downloading", 99, 990, 1000),
                                        progress("downloading", 100, 1000, 1000)}));
    EXPECT_TRUE(logs.find(Level::Info, "downloading a.gguf: 100%"));
    // Bytes past the announced total show as whole, not wrapped round.
    bytes(gen, 3000, 1000);
    // 3000 of 1000 would be 300 percent, and the record holds 100.
    EXPECT_EQ(downloads.download_progress.at("p9").pct, 100);
    // The end had already been published, so the extra bytes add no fifth message.
    EXPECT_EQ(payloads_on(progress_key).size(), 4u);
}

// Without a total there is no percentage to step by, so byte reports publish nothing. The end is
// sent as 100 percent with the bytes last seen, 500 or 0, and a total of 0.
TEST_F(DeployFlow, AnUnknownSizePublishesOnlyTheEnd) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> sent;
        std::string end;
    } cases[] = {
        {"bytes without a length", 500, progress("completed", 100, 500, 0)},
        {"no progress at all", std::nullopt, progress("completed", 100, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->puts.clear();
        const std::uint64_t gen = deploying();
        // The second case sends no bytes at all, so the end has no byte count to draw on.
        if (c.sent) bytes(gen, *c.sent, std::nullopt);
        outcome(job::Downloaded{"p9", std::string("c1"), gen});
        EXPECT_EQ(payloads_on(progress_key), (std::vector<std::string>{c.end}));
        EXPECT_EQ(payloads_on(transport::model_status_key("d1", "p9")).back(), R"({"installed":true})");
        EXPECT_EQ(results().back(), (std::pair<std::string, std::string>{"c1", result("completed", "model deployed")}));
        EXPECT_TRUE(state::find_pipeline(desired, "p9")->installed);
        EXPECT_NE(strell_test_support::read_text(strell_core::paths::desired_file(root)).find("a.gguf"),
                  std::string::npos);
        // Removes the installed p9, so that the next case also deploys it from nothing.
        desired.pipelines.clear();
    }
}

// c2 asks for the file already on its way, so it waits on that download and no new generation is
// given out. The outcome names only c1, the starter; c2 comes from the registry's own list, which
// is why it is answered second.
TEST_F(DeployFlow, CommandsThatJoinedADownloadShareItsAnswerStarterFirst) {
    const std::uint64_t gen = deploying();
    command("c2", kDeployP9);
    EXPECT_EQ(downloads.download_generations.at("p9"), gen);
    EXPECT_TRUE(results().empty());
    outcome(job::Downloaded{"p9", std::string("c1"), gen});
    EXPECT_EQ(results(), (Results{{"c1", result("completed", "model deployed")},
                                  {"c2", result("completed", "model deployed")}}));
    EXPECT_FALSE(downloads.downloads.contains("p9"));

    // A failure answers them all the same way and keeps its detail.
    Capture logs{"strell_core::daemon"};
    log->puts.clear();
    // The finished download has left the registry, so this deploy starts another one and c2 then
    // joins that.
    const std::uint64_t again = deploying();
    command("c2", kDeployP9);
    // The two texts go different ways: the first is the answer to the commands and the logged
    // error, the second is kept in download_errors for the pipeline.
    outcome(job::DownloadFailed{"p9", "control api: 404 {}", "not offered", std::string("c1"), again, false});
    EXPECT_EQ(results(), (Results{{"c1", result("failed", "control api: 404 {}")},
                                  {"c2", result("failed", "control api: 404 {}")}}));
    EXPECT_EQ(downloads.download_errors.at("p9"), "not offered");
    EXPECT_TRUE(logs.contains(Level::Warn, "download failed", {{"pipeline_id", "p9"}, {"error", "control api: 404 {}"}}));
}

// j1 joined c1's download, but it waits for the pipeline rather than for one file. When c2
// replaces the download, j1 moves over to the new one and succeeds with it, while c1 fails.
TEST_F(DeployFlow, AReplacingDeployAnswersTheFirstStarterReplacedAndItsJoinersWithTheSecond) {
    const std::uint64_t first = deploying();
    command("j1", kDeployP9);
    command("c2", kRedeployP9);
    const std::uint64_t second = downloads.download_generations.at("p9");
    ASSERT_NE(first, second);
    bytes(second, 50, 100);
    // The first download's outcomes touch nothing of the second's.
    bytes(first, 90, 100);
    outcome(job::DownloadFailed{"p9", "deploy cancelled", "deploy cancelled", std::string("c1"), first, true});
    // Still the second download's 50 bytes: the 90 reported under the older generation were not
    // written over them.
    EXPECT_EQ(downloads.download_progress.at("p9").done_bytes, 50u);
    outcome(job::Downloaded{"p9", std::string("c2"), second});
    // c1 hears that it was replaced, not the "deploy cancelled" its outcome carried. c2 comes
    // before j1, although j1 was sent earlier, because a starter is answered ahead of its joiners.
    EXPECT_EQ(results(), (Results{{"c1", result("failed", "deploy replaced by a newer one")},
                                  {"c2", result("completed", "model deployed")},
                                  {"j1", result("completed", "model deployed")}}));

    // A replaced download that finished anyway is no success of its starter.
    log->puts.clear();
    // c0 started nothing here, which shows that the answer goes to the id in the outcome while the
    // old generation decides what it says.
    outcome(job::Downloaded{"p9", std::string("c0"), first});
    EXPECT_EQ(results(), (Results{{"c0", result("failed", "deploy replaced by a newer one")}}));
}

TEST_F(DeployFlow, ACancelledDeployOfARemovedPipelineAnswersEveryCommandCancelled) {
    const std::uint64_t gen = deploying();
    command("j1", kDeployP9);
    bytes(gen, 30, 100);
    command("x1", R"({"type":"CANCEL_DEPLOY","pipeline_id":"p9"})");
    // p9 had never been installed, so cancelling its deploy takes the whole pipeline away.
    EXPECT_FALSE(state::find_pipeline(desired, "p9"));
    // The joiner is answered within the cancel command, ahead of the command itself. c1 isn't
    // answered yet, as its id comes back with the download's own outcome.
    EXPECT_EQ(results(), (Results{{"j1", result("failed", "deploy cancelled")},
                                  {"x1", result("completed", "deploy cancelled")}}));
    // The task finished before it saw the cancel: its end is the cancellation's.
    outcome(job::Downloaded{"p9", std::string("c1"), gen});
    // p9 is no longer in the desired state, so normalise_job_outcome turns the success into a
    // cancellation before it is handled.
    EXPECT_EQ(results().back(), (std::pair<std::string, std::string>{"c1", result("failed", "deploy cancelled")}));
    // The last percentage and byte counts are repeated in the final message, so it has to be made
    // from the progress record before that record is dropped.
    EXPECT_EQ(payloads_on(progress_key).back(), progress("cancelled", 30, 30, 100));
    EXPECT_FALSE(downloads.download_progress.contains("p9"));
}

TEST_F(DeployFlow, ASpeechInstallRepublishesBothSpeechStatuses) {
    desired.pipelines = {fx::speech("s2", true, true), fx::speech("s1", false, true)};
    // Set by hand to match the outcome below; with another number it would be taken for a replaced
    // download's.
    downloads.download_generations["s1"] = 3;
    outcome(job::Downloaded{"s1", std::nullopt, 3});
    const auto all = puts();
    std::vector<std::string> statuses;
    for (const auto& p : all)
        if (p.key.find("/models/") != std::string::npos && p.key.ends_with("/status")) statuses.push_back(p.key);
    // s1 comes first for the install itself. Both speech pipelines then follow in the order they
    // have in desired.pipelines, so s1 appears twice.
    EXPECT_EQ(statuses, (std::vector<std::string>{transport::model_status_key("d1", "s1"),
                                                  transport::model_status_key("d1", "s2"),
                                                  transport::model_status_key("d1", "s1")}));
    EXPECT_NE(payloads_on(transport::model_status_key("d1", "s2")).back().find("\"serving\":false"), std::string::npos);
}

TEST_F(DeployFlow, AClassifierWhoseInferenceFailedIsClearedAndAppliedAgain) {
    Capture logs{"strell_core::daemon"};
    desired.pipelines = {fx::classifier("cls", true, true)};
    // The fields are the success text, the command, the error and the pipeline. With both an error
    // and a pipeline, the failure also clears that pipeline's running flag.
    outcome(job::JobFinished{"inference started", std::string("c5"), std::string("engine: boom"), std::string("cls")});
    EXPECT_FALSE(desired.pipelines[0].running);
    EXPECT_TRUE(logs.contains(Level::Warn, "inference did not start", {{"pipeline_id", "cls"}}));
    EXPECT_EQ(payloads_on(transport::model_status_key("d1", "cls")).size(), 1u);
    auto queued = changes();
    ASSERT_EQ(queued.size(), 1u);
    // The follow-up change carries no command id, because c5 is answered by this outcome and must
    // not be answered again when the change is done.
    EXPECT_FALSE(std::get<daemon::engine_change::Apply>(queued[0].change).command_id);
    EXPECT_EQ(results(), (Results{{"c5", result("failed", "engine: boom")}}));
    // A job nobody started leaves its failure in the log only.
    outcome(job::JobFinished{"model removed", std::nullopt, std::string("io: busy"), std::nullopt});
    EXPECT_TRUE(logs.contains(Level::Warn, "background job failed", {{"error", "io: busy"}}));
    // With no command id there is nobody to answer, so c5's result remains the only one.
    EXPECT_EQ(results().size(), 1u);
}

// Three unloads of the same file. u1 reports that the engine didn't stop, so the file stays and
// the command fails. u2 finds p2 still using the file, so it stays but the command succeeds. Only
// u3 meets neither obstacle and removes it.
TEST_F(DeployFlow, AnUnloadedModelsFileGoesUnlessItsEngineKeptItOrAnotherPipelineUsesIt) {
    Capture reports{"strell_core::daemon"};
    const fs::path file = root / "models" / "m.gguf";
    std::ofstream(file) << "weights";
    // The projector file shares the model's base name and is expected to go along with it.
    std::ofstream(root / "models" / "m.mmproj.gguf") << "projector";
    outcome(job::ModelUnloaded{"p1", "m.gguf", "model uninstalled", std::string("u1"), std::string("llm: exit 3"), {}});
    desired.pipelines = {fx::language_model("p2", "m.gguf", true)};
    outcome(job::ModelUnloaded{"p1", "m.gguf", "model uninstalled", std::string("u2"), std::nullopt, {}});
    EXPECT_TRUE(fs::exists(file));
    desired.pipelines.clear();
    outcome(job::ModelUnloaded{"p1", "m.gguf", "model uninstalled", std::string("u3"), std::nullopt, {}});
    // The removal's end comes back as a job outcome, which answers it.
    auto finished = rt.block_on(outcomes.second.recv());
    ASSERT_TRUE(finished);
    // u3 has no answer until this call, as the removal only reports to the channel and no loop
    // runs here to pick it up.
    outcome(std::move(*finished));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(root / "models" / "m.mmproj.gguf"));
    EXPECT_EQ(results(), (Results{{"u1", result("failed", "its engine didn't stop, so its file was kept: llm: exit 3")},
                                  {"u2", result("completed", "model uninstalled")},
                                  {"u3", result("completed", "model uninstalled")}}));
    // Each unload is reported to Control; this device has no identity to report with.
    EXPECT_TRUE(strell_test_support::eventually([&] {
        // The reports are made in the background, so the log is polled. The count starts from zero
        // on each try and has to reach 3: the two unloads that kept the file are reported as well.
        std::size_t n = 0;
        for (const auto& e : reports.events())
            n += e.message == "uninstalled report failed" && e.field("error") && *e.field("error") == "not onboarded";
        return n == 3;
    })) << reports.text();
}

// The endpoint is worked out from the running engine and the speech pipeline together. Its name is
// the pipeline's id with "-stt" added, and its port is the pipeline's own or else the one in the
// environment variable.
TEST_F(DeployFlow, TheSpeechEndpointFollowsTheRunningSpeechEngineAndWakesOnlyOnAChange) {
    strell_test_support::ScopedEnv port{"TARNWICK_STT_BACKEND_PORT", "9001"};
    desired.pipelines = {fx::speech("s1", true, true)};
    strell_core::engines::EngineHealth stt;
    stt.kind = "stt";
    stt.running = true;
    outcome(job::EngineStatuses{{stt}});
    const strell_core::serve::SpeechServing endpoint{"s1-stt", 9001};
    EXPECT_EQ(speech.get(), std::optional<strell_core::serve::SpeechServing>(endpoint));
    // Setting the watch again would raise its version and wake its readers, so an unchanged
    // version shows that the same status twice isn't published twice.
    const auto seen = speech.version();
    outcome(job::EngineStatuses{{stt}});
    EXPECT_EQ(speech.version(), seen);
    // Its own port, where the engine starts it; 0 is no port of its own.
    desired.pipelines = {fx::speech("s1", true, true, 9100)};
    outcome(job::EngineStatuses{{stt}});
    EXPECT_EQ(speech.get(), std::optional<strell_core::serve::SpeechServing>({"s1-stt", 9100}));
    // Falls back to 9001 from the environment, the same as when the pipeline gives no port.
    desired.pipelines = {fx::speech("s1", true, true, 0)};
    outcome(job::EngineStatuses{{stt}});
    EXPECT_EQ(speech.get(), std::optional<strell_core::serve::SpeechServing>(endpoint));
    stt.running = false;
    outcome(job::EngineStatuses{{stt}});
    // The pipeline is unchanged, so the stopped engine alone withdraws the endpoint.
    EXPECT_EQ(speech.get(), std::nullopt);
    // Five status outcomes were handled, and each replaced the list instead of adding to it.
    EXPECT_EQ(engines.size(), 1u);
}

// Being present in the desired state is what decides: "gone" isn't there and becomes a cancelled
// failure, while "p" passes through as it was.
TEST(NormaliseJobOutcome, ADownloadForAPipelineThatLeftIsACancellation) {
    state::DesiredState desired;
    desired.pipelines = {builder_fixture::language_model("p", "p.gguf", false)};
    auto normal = daemon::normalise_job_outcome(job::Downloaded{"gone", std::string("c9"), 7}, desired);
    // Points into normal, which therefore has to stay alive while the fields are checked.
    const auto* failed = std::get_if<job::DownloadFailed>(&normal);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->pipeline_id, "gone");
    EXPECT_EQ(failed->error, "deploy cancelled");
    EXPECT_EQ(failed->detail, "deploy cancelled");
    // The command and generation are carried over unchanged, so the right command is answered and
    // the outcome can still be matched to its download.
    EXPECT_EQ(failed->command_id, std::optional<std::string>("c9"));
    EXPECT_EQ(failed->generation, 7u);
    EXPECT_TRUE(failed->cancelled);
    auto kept = daemon::normalise_job_outcome(job::Downloaded{"p", std::nullopt, 2}, desired);
    EXPECT_TRUE(std::holds_alternative<job::Downloaded>(kept));
}

}  // namespace
}  // namespace command_bench
