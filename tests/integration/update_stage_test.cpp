// A whole update with the real program installed in its data root and run
// from there as the supervised agent: UpdateApply on the pipe, the release
// fetched from a stand-in store and proved, the record written, and the
// shutdown that puts the new program on trial beside the installed one and
// exits for the supervisor; and
// Control's UPDATE_AGENT through the Zenoh test router, answered with each
// kind of outcome.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/update/record.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/integration/enrolled_device.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/release_store.hpp"

namespace {

using namespace agent_harness;
namespace update = strell_core::update;
using strell_test_support::StandInReply;
using strell_test_support::write_text;

constexpr const char* kRunningVersion = STRELL_VERSION;

class UpdateStage : public AgentRun {
protected:
    fs::path program = root / "tarnwick";
    fs::path out = dir / "out.txt";
    strell_test_support::HttpStandIn control;
    strell_test_support::ReleaseStore store;
    std::string new_program = slurp(strell_test_support::support_program("strell_installed_stand_in"));
    struct Offered {
        std::mutex mu;
        std::string version = "2.6.0";
    };
    std::shared_ptr<Offered> offered = std::make_shared<Offered>();

    void offer(std::string version) {
        std::lock_guard lk(offered->mu);
        offered->version = std::move(version);
    }

    // `program` as the headless release of 2.6.0.
    void publish(const std::string& program) {
        const fs::path zip = dir / "package.zip";
        strell_test_support::write_zip(zip, {{"tarnwick", program, 0100755}});
        store.publish("2.6.0", "tarnwick-strell-headless-linux-x64.zip", slurp(zip));
    }
    // The installed program run as the login entry runs it: the supervisor,
    // which starts the agent.
    void start_supervisor() {
        agent = start({"--root", root.string(), "run"}, out, /*supervised=*/false, program);
        ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    }

    void SetUp() override {
        AgentRun::SetUp();
        fs::create_directories(root);
        fs::copy_file(TARNWICK_BINARY, program);
        control.on("GET", "/devices/agent/latest-version", [offered = offered](const auto&) {
            std::lock_guard lk(offered->mu);
            return StandInReply::json(R"({"latest_version":")" + offered->version + R"("})");
        });
        publish(new_program);
        extra_env = {{"TARNWICK_VERSION_CHECK_URL", control.base_url() + "/devices/agent/latest-version"},
                     {"TARNWICK_RELEASE_BASE", store.base()},
                     {"TARNWICK_RELEASE_KEY", store.key().public_pem()}};
    }
};

TEST_F(UpdateStage, UpdateApplyStagesTheReleaseAndTheShutdownPutsItOnTrial) {
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true, program);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    // Answered once staged, just before the agent goes.
    EXPECT_EQ(ask(socket(), "\"UpdateApply\"\n"),
              std::optional<std::string>("{\"Done\":\"update to 2.6.0 staged; restarting to apply\"}\n"));
    EXPECT_EQ(wait_exit(*agent, 120s), 75) << slurp(out);
    agent.reset();

    const std::string log = slurp(root / "logs" / "agent.log");
    for (const char* line : {"staging update", "update staged; restarting to apply", "committing staged update"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("staging update version=\"2.6.0\""), std::string::npos) << log;
    EXPECT_LT(log.find("update staged; restarting to apply"), log.find("committing staged update"));
    EXPECT_EQ(update::read_update_record(root), (update::Journal{kRunningVersion, "2.6.0", update::UpdatePhase::pending, 0}));
    EXPECT_FALSE(fs::exists(root / "state" / "update.pkg"));
    EXPECT_FALSE(fs::exists(root / "tarnwick-staged"));
    // What the login entry and the command start stays the confirmed program.
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
    EXPECT_EQ(slurp(root / "tarnwick-trial"), new_program);
    struct stat st {};
    ASSERT_EQ(::stat((root / "tarnwick-trial").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(root / "previous" / "tarnwick"));
    // Only the proof ran the new program: nothing started it for a run.
    EXPECT_FALSE(fs::exists(root / "calls.txt"));
}

// A kill as the staged program is about to go on trial leaves it staged:
// the next start says the update wasn't applied, and why, and cleans up.
TEST_F(UpdateStage, AnUpdateCutShortBeforeItsTrialIsSaidNotToBeAppliedAtTheNextStart) {
    write_text(root / "state" / "test-stop-at", "commit");
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true, program);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_EQ(ask(socket(), "\"UpdateApply\"\n"),
              std::optional<std::string>("{\"Done\":\"update to 2.6.0 staged; restarting to apply\"}\n"));
    ASSERT_TRUE(strell_test_support::eventually([&] { return stopped_itself(static_cast<pid_t>(agent->pid())); }, 60s))
        << agent_log();
    ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
    (void)agent->wait();
    fs::remove(root / "state" / "test-stop-at");
    EXPECT_EQ(slurp(root / "tarnwick-staged"), new_program);

    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true, program);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_TRUE(log_shows("staged update not applied: the agent ended before putting it in place version=\"2.6.0\""))
        << agent_log();
    EXPECT_FALSE(update::read_update_record(root));
    EXPECT_FALSE(fs::exists(root / "tarnwick-staged"));
    EXPECT_FALSE(fs::exists(root / "tarnwick-trial"));
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
}

// A new version that proves itself but can't run (it exits with the code
// for anything but --version) never reaches its own boot guard: the
// supervisor that started it puts it aside and runs the installed program. The code of a normal end is no exception, since
// nothing would start an agent again before the next login, and then the
// same program would end again.
class NewVersionThatCantRun : public UpdateStage, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(EndingWith, NewVersionThatCantRun, ::testing::Values(1, 0));

TEST_P(NewVersionThatCantRun, IsRolledBackByTheSupervisorThatStartedIt) {
    const std::string code = std::to_string(GetParam());
    publish("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tarnwick 2.6.0'; exit 0; fi\nexit " + code + "\n");
    start_supervisor();
    const Ran updated = run_to_end(console_command(root, {"update"}));
    EXPECT_EQ(updated.code, 0) << updated.err;
    EXPECT_EQ(updated.out, "update to 2.6.0 staged; restarting to apply\n");

    // The installed program's agent answers again.
    ASSERT_TRUE(strell_test_support::eventually(
        [&] { return !fs::exists(root / "tarnwick-trial") && ask(socket(), "\"Status\"\n"); }, kAgentStart * 2))
        << slurp(root / "logs" / "agent.log");
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
    const auto record = update::read_update_record(root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, update::UpdatePhase::rolled_back);
    EXPECT_EQ(record->to, "2.6.0");
    EXPECT_TRUE(record->rolled_back_at);
    const std::string log = slurp(root / "logs" / "agent.log");
    for (const std::string& line : {std::string("agent updated; starting the new version"),
                                    "new version ended before it confirmed; putting the previous one back code=" + code,
                                    "update failed before it confirmed; rolling back from=\"2.6.0\" to=\"" +
                                        std::string(kRunningVersion) + "\""})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // Said in the status, and not offered again.
    const Ran shown = run_to_end(console_command(root, {"status", "--json"}));
    EXPECT_NE(shown.out.find("\"update_rolled_back\""), std::string::npos) << shown.out;
    const Ran checked = run_to_end(console_command(root, {"update", "--check"}));
    EXPECT_EQ(checked.out, "already up to date (2.6.0 was rolled back on this device)\n") << checked.err;
    const Ran refused = run_to_end(console_command(root, {"update"}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "error: update to 2.6.0 was rolled back on this device; not reapplying\n");
}

// The supervisor killed alone leaves its agent to restart into the update
// itself, as an agent outside supervision does: it starts the installed
// program, whose supervisor runs the new version on trial (which, being a
// stand-in that runs no agent, it then puts aside).
TEST_F(UpdateStage, AnAgentWhoseSupervisorWasKilledStartsTheNewVersionItself) {
    start_supervisor();
    const auto orphan = child_of(static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(orphan);
    ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
    (void)agent->wait();
    agent.reset();

    EXPECT_EQ(ask(socket(), "\"UpdateApply\"\n"),
              std::optional<std::string>("{\"Done\":\"update to 2.6.0 staged; restarting to apply\"}\n"));
    const bool started = strell_test_support::eventually([&] { return fs::exists(root / "calls.txt"); }, 120s);
    if (::kill(*orphan, 0) == 0 && !started) ::kill(*orphan, SIGKILL);
    ASSERT_TRUE(started) << slurp(root / "logs" / "agent.log");
    EXPECT_EQ(slurp(root / "calls.txt"), root.string() + "\trun\n");
    EXPECT_TRUE(wait_for_status(kAgentStart)) << agent_log();
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
    // The new supervisor ran from the installed program in a session of its own.
    for (pid_t pid : running_from(program)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(strell_test_support::eventually([&] { return running_from(program).empty(); }, kAgentStart));
}

TEST_F(UpdateStage, ControlsUpdateAgentGetsEachOutcomeAsItsResult) {
    strell_test_support::ZenohRouter router(login_router());
    enrol(root, router.endpoint("tcp"));
    offer(kRunningVersion);
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true, program);
    ASSERT_TRUE(router.wait_for_subscriptions(1, kAgentStart)) << slurp(out);
    const auto result_of = [&](const std::string& cid) {
        const std::string key = "vexel/devices/d1/commands/" + cid + "/result";
        EXPECT_TRUE(strell_test_support::eventually([&] { return !payloads_on(router, key).empty(); }, 60s))
            << slurp(root / "logs" / "agent.log");
        auto got = payloads_on(router, key);
        return got.empty() ? std::string() : got[0];
    };

    router.send_put("vexel/devices/d1/commands/inbox", R"({"id":"c1","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c1"), R"({"status":"completed","output":"already up to date"})");
    EXPECT_TRUE(wait_for_status(10s)) << "the agent runs on";

    offer("2.6.0");
    store.withdraw("2.6.0", "checksums.txt.sig");
    router.send_put("vexel/devices/d1/commands/inbox", R"({"id":"c2","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c2"),
              R"({"status":"failed","output":"the checksums of 2.6.0 aren't signed by the release key"})");
    // The log is written in batches: the line may trail the result.
    EXPECT_TRUE(strell_test_support::eventually(
        [&] { return slurp(root / "logs" / "agent.log").find("update staging failed") != std::string::npos; }, 5s));
    EXPECT_TRUE(wait_for_status(10s));

    store.publish("2.6.0", "unrelated.txt", "x");  // signs the list again
    // A file of the update that can't be written is named in the result: the
    // package as it is put in place, then the program taken out of it.
    const fs::path blocked[] = {root / "state" / "update.pkg", root / "tarnwick-staged"};
    for (std::size_t i = 0; i < std::size(blocked); ++i) {
        SCOPED_TRACE(blocked[i]);
        fs::create_directories(blocked[i] / "inside");
        const std::string cid = "blocked" + std::to_string(i);
        router.send_put("vexel/devices/d1/commands/inbox", R"({"id":")" + cid + R"(","type":"UPDATE_AGENT"})");
        EXPECT_EQ(result_of(cid),
                  R"({"status":"failed","output":"io: couldn't write )" + blocked[i].string() + R"(: Is a directory"})");
        fs::remove_all(blocked[i]);
        EXPECT_TRUE(wait_for_status(10s));
    }

    router.send_put("vexel/devices/d1/commands/inbox", R"({"id":"c3","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c3"), R"({"status":"completed","output":"update to 2.6.0 staged; restarting to apply"})");
    EXPECT_EQ(wait_exit(*agent, 120s), 75) << slurp(out);
    agent.reset();
    EXPECT_EQ(slurp(root / "tarnwick-trial"), new_program);
}

}  // namespace
