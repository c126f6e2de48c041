// Command execution: the permit reserved before the fold, results and
// statuses on their keys, the changes handed to the engine worker, the local
// requester answered in place of Control, and commands without an id left
// unanswered.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "tests/core/daemon/deploy/command_bench.hpp"

namespace command_bench {
namespace {

namespace fx = builder_fixture;
namespace ec = strell_core::daemon::engine_change;
using strell_core::log::Capture;
using strell_core::log::Level;

// Published results are compared with these whole, so a change of wording in the daemon must be
// made here too.
constexpr std::string_view kTooMany = "Strell has too many changes waiting; try again shortly";
constexpr std::string_view kWorkerStopped = "Strell's engine worker has stopped; restart Strell";
constexpr std::string_view kStartServing = R"({"type":"START_SERVING","pipeline_id":"lm1"})";
constexpr std::string_view kStatus = R"({"type":"STATUS"})";

// Starts each test with two pipelines, both in memory and in the state file under root.
class Commands : public CommandBench {
protected:
    Commands() {
        desired.pipelines = {fx::language_model("lm1", "lm1.gguf", true), fx::language_model("lm2", "lm2.gguf", true)};
        EXPECT_TRUE(state::save_desired_state(desired, root));
    }
};

// One sequence on shared state, so counts add up unless the log is cleared between steps. Routing
// is applied four times by the end: for c1, c2, c3 and the STATUS without an id. The two commands
// naming an unknown pipeline add nothing.
TEST_F(Commands, EachCommandIsAnsweredOnceOnItsKeyAndWithoutAnIdNever) {
    // STATUS publishes every pipeline's status and answers at once.
    command("c1", kStatus);
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{{"c1", result("completed", "status reported")}}));
    // The command named no pipeline, so a status for lm2 shows that it covers them all.
    EXPECT_EQ(payloads_on(transport::model_status_key("d1", "lm2")).size(), 1u);

    // An engine change is handed over with its permit and answered later.
    command("c2", kStartServing);
    EXPECT_TRUE(state::find_pipeline(desired, "lm1")->installed);
    EXPECT_TRUE(state::has_serving_settings(state::find_pipeline(desired, "lm1")->pipeline));
    auto queued = changes();
    ASSERT_EQ(queued.size(), 1u);
    const auto& apply = std::get<ec::Apply>(queued[0].change);
    EXPECT_EQ(apply.command_id, std::optional<std::string>("c2"));
    EXPECT_EQ(apply.kind, std::optional<std::string>("language_model"));
    // Serving is applied for a kind of engine and names no pipeline, unlike the inference command
    // below, whose change carries lm2.
    EXPECT_EQ(apply.pipeline_id, std::nullopt);
    EXPECT_TRUE(queued[0].permit);
    // The permit lives inside the queued change, so one place stays taken for as long as this
    // vector holds it.
    EXPECT_EQ(worker.permits.available(), daemon::kEngineChangePermits - 1);
    // Still only c1's result: handing the change over doesn't answer c2.
    EXPECT_EQ(results().size(), 1u);
    // Drops the change and with it the permit, which frees the place again.
    queued.clear();

    // Inference names its pipeline; the saved state is the one in force.
    command("c3", R"({"type":"START_MODEL_INFERENCE","pipeline_id":"lm2"})");
    queued = changes();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(std::get<ec::Apply>(queued[0].change).pipeline_id, std::optional<std::string>("lm2"));
    EXPECT_NE(strell_test_support::read_text(strell_core::paths::desired_file(root)).find("lm2"), std::string::npos);

    // Refused, answered with the fold's words; without an id, never.
    log->puts.clear();
    command("c4", R"({"type":"START_MODEL_INFERENCE","pipeline_id":"nope"})");
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{
                             {"c4", result("failed", "invalid command: unknown pipeline nope")}}));
    log->puts.clear();
    // The same refusal and a STATUS, both without an id. The STATUS is still carried out, which
    // the single new status of lm1 shows, but neither leaves a result.
    command(std::nullopt, R"({"type":"START_MODEL_INFERENCE","pipeline_id":"nope"})");
    command(std::nullopt, kStatus);
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(payloads_on(transport::model_status_key("d1", "lm1")).size(), 1u);
    // Each routing application followed an accepted command, the policy
    // compiled again by none of them.
    EXPECT_EQ(routing_applied, (std::vector<bool>{false, false, false, false}));
}

TEST_F(Commands, WithoutAPlaceInTheQueueACommandWithAnIdChangesNothing) {
    // The vector has to keep the permits: one dropped inside the loop would be free again at once,
    // and the loop would never end.
    std::vector<runtime::Semaphore::Permit> held;
    while (auto p = worker.permits.try_acquire()) held.push_back(std::move(*p));
    ASSERT_EQ(held.size(), daemon::kEngineChangePermits);
    command("c1", kStatus);
    // The refusal is the only thing published. A STATUS that had been carried out would have added
    // a status for each pipeline.
    EXPECT_EQ(puts().size(), 1u);
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{{"c1", result("failed", kTooMany)}}));
    command("c2", kStartServing);
    // The refusal comes before the fold, so lm1 gained no serving settings and nothing reached the
    // worker.
    EXPECT_FALSE(state::has_serving_settings(state::find_pipeline(desired, "lm1")->pipeline));
    EXPECT_TRUE(changes().empty());
    // Without an id it needs no place and is carried out.
    log->puts.clear();
    command(std::nullopt, kStatus);
    // One status each for lm1 and lm2, and no result.
    EXPECT_EQ(puts().size(), 2u);
    EXPECT_TRUE(results().empty());

    // A stopped worker says so instead.
    held.clear();
    // The permits went back first, so the closed queue is the only reason left to refuse the
    // command.
    queue.second.close();
    log->puts.clear();
    command("c3", kStatus);
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{{"c3", result("failed", kWorkerStopped)}}));
    // A refused command must not keep a place, or repeated refusals would use up the permits.
    EXPECT_EQ(worker.permits.available(), daemon::kEngineChangePermits);
}

// A closed queue makes handle_command refuse before the fold, so this case can't be reached by
// sending a command. The test calls queue_engine_change directly and closes the queue between
// reserving the permit and handing the change over.
TEST_F(Commands, AQueueThatClosesAfterTheFoldKeepsTheNewState) {
    daemon::CommandContext c = context();
    // Reserved while the queue is still open, as it would be for a command already being carried
    // out.
    auto reserved = worker.permits.try_acquire();
    queue.second.close();
    daemon::EngineChangeKind awaited = ec::Apply{};
    daemon::EngineChangeKind unawaited = ec::Apply{};
    std::optional<std::string> id = "c1";
    rt.block_on(daemon::queue_engine_change(std::move(awaited), waiters, c, std::move(reserved), std::move(id)));
    rt.block_on(daemon::queue_engine_change(std::move(unawaited), waiters, c, std::nullopt, std::nullopt));
    // Both changes fail to reach the worker, but only the one with an id is answered.
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{{"c1", result("failed", kWorkerStopped)}}));
    // The permit of the undelivered change has to come back too, or the place would be lost for
    // good.
    EXPECT_EQ(worker.permits.available(), daemon::kEngineChangePermits);
}

// The routing kind is refused while the interval of 42 and peer serving, sent in the same message,
// are kept. The command as a whole still counts as failed.
TEST_F(Commands, ARefusedRoutingFailsTheCommandWhileItsOtherSettingsApply) {
    command("c1", R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing":{"kind":"warp"},
                      "telemetry":{"interval_seconds":42},"peer_serving":{"enabled":true}}})");
    const auto answered = results();
    ASSERT_EQ(answered.size(), 1u);
    // Only the start is compared, as the rest is the routing error's own text.
    EXPECT_NE(answered[0].second.find(R"({"status":"failed","output":"invalid routing: )"), std::string::npos)
        << answered[0].second;
    EXPECT_EQ(desired.telemetry_interval_secs, std::optional<std::uint64_t>(42));
    EXPECT_TRUE(desired.peer_serving_enabled);
    // This command asks for the policy to be applied, where those in the first test passed false,
    // and it does so even though its own routing was refused.
    EXPECT_EQ(routing_applied, (std::vector<bool>{true}));
    EXPECT_EQ(worker.permits.available(), daemon::kEngineChangePermits);
}

TEST_F(Commands, ALocalRequesterIsAnsweredInsteadOfControlAndControlsIdsNeverReachOne) {
    // An empty optional sent through the channel means success; a string is the reason for a
    // failure.
    auto ok = runtime::oneshot<std::optional<std::string>>();
    auto refused = runtime::oneshot<std::optional<std::string>>();
    const std::string serving = daemon::local_command_id("serving", 0);
    const std::string removal = daemon::local_command_id("remove", 0);
    waiters.insert_or_assign(serving, std::move(ok.first));
    waiters.insert_or_assign(removal, std::move(refused.first));

    // Control's commands named as the local ones read: answered to Control.
    command("local-remove-0", kStatus);
    // The shown form, "local-serving-0", is plain text that Control could also send. It differs
    // from the id the waiter is stored under, so the command finds no waiter and both stay in
    // place.
    command(std::string(daemon::shown_command_id(serving)), R"({"type":"START_MODEL_INFERENCE","pipeline_id":"nope"})");
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{
                             {"local-remove-0", result("completed", "status reported")},
                             {"local-serving-0", result("failed", "invalid command: unknown pipeline nope")}}));
    EXPECT_EQ(waiters.size(), 2u);
    log->puts.clear();

    command(serving, kStartServing);
    // The returned vector is a temporary, so the change and its permit are dropped at the end of
    // this statement.
    ASSERT_EQ(changes().size(), 1u);
    // The answer comes with the worker's job.
    outcome(daemon::job_outcome::JobFinished{"serving started", serving, std::nullopt, std::nullopt});
    command(removal, R"({"type":"UNINSTALL_MODEL","pipeline_id":"nope","force_stop":true})");
    EXPECT_TRUE(results().empty());
    // A waiter leaves the map when it is answered: one by the job's end, the other by the refusal.
    EXPECT_TRUE(waiters.empty());
    // A local command whose requester has gone is answered to nobody.
    command(daemon::local_command_id("remove", 1), R"({"type":"UNINSTALL_MODEL","pipeline_id":"nope"})");
    EXPECT_TRUE(results().empty());
    auto fine = rt.block_on(ok.second.recv());
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, std::nullopt);
    auto why = rt.block_on(refused.second.recv());
    // Two layers: the outer optional says that an answer arrived, the inner one that it carries an
    // error.
    ASSERT_TRUE(why && *why);
    EXPECT_EQ(**why, "invalid command: unknown pipeline nope");
}

TEST_F(Commands, AnUninstallCancelsTheDownloadAndAnswersItsWaitersFirst) {
    desired.pipelines.push_back(fx::language_model("p9", "p9.gguf", false));
    // The entry gets a copy of this token, and copies share their state, so cancelling the entry's
    // copy shows here.
    const runtime::CancellationToken token;
    // Entered by hand, with no download task behind it, so the answers to j1 and j2 can come only
    // from the uninstall.
    downloads.downloads["p9"] = md::DownloadEntry{"p9.gguf", {"j1", "j2"}, token, 5};
    downloads.download_generations["p9"] = 5;
    command("u1", R"({"type":"UNINSTALL_MODEL","pipeline_id":"p9"})");
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(downloads.downloads.contains("p9"));
    // u1 is missing on purpose: it is answered once the engine has unloaded the model, while the
    // download's waiters hear at once.
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, std::string>>{
                             {"j1", result("failed", "deploy cancelled")}, {"j2", result("failed", "deploy cancelled")}}));
    auto queued = changes();
    ASSERT_EQ(queued.size(), 1u);
    const auto& unload = std::get<ec::Unload>(queued[0].change);
    EXPECT_EQ(unload.pipeline_id, "p9");
    EXPECT_EQ(unload.model_file, "p9.gguf");
    EXPECT_EQ(unload.kind, std::optional<std::string>("language_model"));
    EXPECT_TRUE(queued[0].permit);

    // An agent update goes to the worker with its permit, unfolded.
    command("a1", R"({"type":"UPDATE_AGENT"})");
    // Assigning over the old vector also drops the Unload and gives its permit back.
    queued = changes();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(std::get<ec::AgentUpdate>(queued[0].change).command_id, std::optional<std::string>("a1"));
    EXPECT_TRUE(queued[0].permit);
}

}  // namespace
}  // namespace command_bench
