// The real agent against the Zenoh test router with a user and password: an
// enrolled start that subscribes its inbox and comes online with its models'
// status, commands answered on their result keys, captured log lines on the
// logs key, the offline report at a terminate signal, and a router that
// comes up only after the agent.

#include "tests/integration/agent_harness.hpp"
#include "tests/integration/enrolled_device.hpp"

#include "core/daemon/api/status_cell.hpp"
#include "core/state/desired.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/patience.hpp"

namespace {

using namespace agent_harness;
namespace state = strell_core::state;
using strell_test_support::ZenohRouter;
using strell_test_support::eventually;

std::string status_record(const char* status) {
    return std::string(R"({"status":")") + status + R"(","agent_version":")" +
           std::string(strell_core::daemon::agent_version()) + "\"}";
}

class ControlChannelRun : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    platform::Child start_agent() { return start({"--root", root.string(), "run"}, out, /*supervised=*/true); }

    // Ends the agent with a terminate signal; its exit code, or none when
    // it took longer than `limit`.
    std::optional<int> terminate(std::chrono::milliseconds limit) {
        ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
        auto code = wait_exit(*agent, limit);
        if (code) agent.reset();
        return code;
    }
};

TEST_F(ControlChannelRun, AnEnrolledStartComesOnlineAnswersCommandsAndGoesOfflineAtTheEnd) {
    ZenohRouter router(login_router());
    enrol(root, router.endpoint("tcp"));
    state::DesiredState desired;
    for (const char* id : {"p2", "p1"}) {
        state::LanguageModel lm;
        lm.pipeline_id = id;
        lm.model_name = std::string(id) + ".gguf";
        desired.pipelines.push_back(state::PipelineEntry{lm});
    }
    ASSERT_TRUE(state::save_desired_state(desired, root));
    agent = start_agent();

    ASSERT_TRUE(router.wait_for_subscriptions(1, 30s)) << slurp(out);
    EXPECT_EQ(router.subscriptions()[0], "vexel/devices/d1/commands/inbox");
    ASSERT_TRUE(router.wait_for_puts(3, 30s)) << agent_log();
    const auto first = router.puts();
    EXPECT_EQ(first[0].key, "vexel/devices/d1/status");
    EXPECT_EQ(first[0].payload, status_record("online"));
    EXPECT_EQ(first[1].key, "vexel/devices/d1/models/p2/status");
    EXPECT_EQ(first[1].payload, R"({"installed":false,"running":false,"serving":false})");
    EXPECT_EQ(first[2].key, "vexel/devices/d1/models/p1/status");
    auto shown = wait_for_status(10s);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(eventually([&] {
        auto s = ask(socket(), "\"Status\"\n");
        return s && s->find("\"transport_connected\":true") != std::string::npos;
    }, 10s));

    router.send_put("vexel/devices/d1/commands/inbox", R"({"id":"c9","type":"NOPE"})");
    ASSERT_TRUE(eventually([&] { return !payloads_on(router, "vexel/devices/d1/commands/c9/result").empty(); }, 10s))
        << agent_log();
    EXPECT_EQ(payloads_on(router, "vexel/devices/d1/commands/c9/result")[0],
              R"({"status":"failed","output":"Invalid command payload"})");
    // The warning it logged went to Control too.
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : payloads_on(router, "vexel/devices/d1/logs"))
            if (p.find("invalid command") != std::string::npos && p.find(R"("severity":"warning")") != std::string::npos)
                return true;
        return false;
    }, 10s)) << agent_log();

    const std::size_t before = router.puts().size();
    ASSERT_EQ(terminate(20s), std::optional<int>(0)) << agent_log();
    const auto last = router.puts();
    ASSERT_GT(last.size(), before);
    EXPECT_EQ(payloads_on(router, "vexel/devices/d1/status").back(), status_record("offline"));
    EXPECT_TRUE(router.wait_for_client_close(1, 5s));
}

// A router that restarts within the session's grace: the client opens its
// link again and keeps the session, and the router, which knows nothing of
// the device now, is told what a new session tells it.
TEST_F(ControlChannelRun, ALinkOpenedAgainAnnouncesTheDeviceAgain) {
    ZenohRouter router(login_router());
    enrol(root, router.endpoint("tcp"));
    state::DesiredState desired;
    state::LanguageModel lm;
    lm.pipeline_id = "p1";
    lm.model_name = "p1.gguf";
    desired.pipelines.push_back(state::PipelineEntry{lm});
    ASSERT_TRUE(state::save_desired_state(desired, root));
    agent = start_agent();
    const std::string status_key = "vexel/devices/d1/status";
    const std::string model_key = "vexel/devices/d1/models/p1/status";
    ASSERT_TRUE(eventually([&] { return payloads_on(router, model_key).size() == 1; }, 30s)) << agent_log();

    router.drop_sessions();
    ASSERT_TRUE(eventually([&] { return payloads_on(router, model_key).size() == 2; }, 30s)) << agent_log();
    EXPECT_EQ(payloads_on(router, status_key), (std::vector<std::string>{status_record("online"), status_record("online")}));
    EXPECT_EQ(payloads_on(router, model_key).back(), R"({"installed":false,"running":false,"serving":false})");
    EXPECT_EQ(log_count("zenoh session open"), 1u) << "the session was kept";
    EXPECT_EQ(router.subscriptions().size(), 2u);
}

TEST_F(ControlChannelRun, ARouterThatComesUpLaterIsJoinedOnTheBackOffAndASilentOneCannotHoldTheEnd) {
    const std::uint16_t port = strell_test_support::free_tcp_port();
    enrol(root, "tcp/127.0.0.1:" + std::to_string(port));
    agent = start_agent();
    ASSERT_TRUE(eventually([&] { return agent_log().find("zenoh connect failed; will retry") != std::string::npos; }, 30s))
        << slurp(out);
    EXPECT_NE(agent_log().find(" INFO strell_core::daemon::connection: zenoh connect failed; will retry"),
              std::string::npos)
        << agent_log();

    ZenohRouter router(login_router(port));
    // Attempts come 2, 4, 8 s apart: within the first 16 s one of them meets it.
    ASSERT_TRUE(eventually([&] { return !payloads_on(router, "vexel/devices/d1/status").empty(); }, 30s))
        << agent_log();
    EXPECT_EQ(payloads_on(router, "vexel/devices/d1/status")[0], status_record("online"));
    EXPECT_EQ(agent_log().find(" WARN strell_core::daemon::connection: zenoh connect failed"), std::string::npos)
        << "fewer than 30 s of failures log at info";

    router.stop_answering();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(terminate(20s), std::optional<int>(0)) << agent_log();
    // The offline report and the close each give up after 3 s; the rest is
    // room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(10s));
}

}  // namespace
