// A whole update with the real program installed in its data root and run
// from there as the supervised agent: UpdateApply on the pipe, the release
// fetched from a stand-in store and proved, the record written, and the
// shutdown that swaps the new program in and exits for the supervisor; and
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

    void SetUp() override {
        AgentRun::SetUp();
        fs::create_directories(root);
        fs::copy_file(TARNWICK_BINARY, program);
        control.on("GET", "/devices/agent/latest-version", [offered = offered](const auto&) {
            std::lock_guard lk(offered->mu);
            return StandInReply::json(R"({"latest_version":")" + offered->version + R"("})");
        });
        const fs::path zip = dir / "package.zip";
        strell_test_support::write_zip(zip, {{"tarnwick", new_program, 0100755}});
        store.publish("2.6.0", "tarnwick-strell-headless-linux-x64.zip", slurp(zip));
        extra_env = {{"TARNWICK_VERSION_CHECK_URL", control.base_url() + "/devices/agent/latest-version"},
                     {"TARNWICK_RELEASE_BASE", store.base()},
                     {"TARNWICK_RELEASE_KEY", store.key().public_pem()}};
    }
};

TEST_F(UpdateStage, UpdateApplyStagesTheReleaseAndTheShutdownSwapsItIn) {
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true, program);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_EQ(ask(socket(), "\"UpdateApply\"\n"), std::optional<std::string>("\"Ok\"\n"));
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
    EXPECT_EQ(slurp(program), new_program);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(slurp(root / "previous" / "tarnwick"), slurp(TARNWICK_BINARY));
    // Only the proof ran the new program: nothing started it for a run.
    EXPECT_FALSE(fs::exists(root / "calls.txt"));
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
    EXPECT_NE(slurp(root / "logs" / "agent.log").find("update staging failed"), std::string::npos);
    EXPECT_TRUE(wait_for_status(10s));

    store.publish("2.6.0", "unrelated.txt", "x");  // signs the list again
    router.send_put("vexel/devices/d1/commands/inbox", R"({"id":"c3","type":"UPDATE_AGENT"})");
    EXPECT_EQ(result_of("c3"), R"({"status":"completed","output":"update to 2.6.0 staged; restarting to apply"})");
    EXPECT_EQ(wait_exit(*agent, 120s), 75) << slurp(out);
    agent.reset();
    EXPECT_EQ(slurp(program), new_program);
}

}  // namespace
