// Agent calls against no agent, a running one, and one that will not stop.

#include "tests/core/daemon/ipc/agent_calls_fixture.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/patience.hpp"

namespace ipc_test {
namespace {

class AgentCallsTest : public PipeFixture {};

TEST_F(AgentCallsTest, WithNoAgentEveryCallKnowsAtOnce) {
    // Limits far beyond what the calls may take, so a call that waited for
    // one shows.
    calls::AgentCallSettings s;
    s.stop_deadline = 5s;
    const auto began = Clock::now();
    auto asked = rt.block_on(calls::ask_agent(ipc::request::Status{}, s));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().io_code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(rt.block_on(calls::refuse_second_agent(s)));
    EXPECT_FALSE(rt.block_on(calls::agent_answers(s)));
    EXPECT_FALSE(rt.block_on(calls::show_running_agent(s)));
    std::ostringstream err;
    rt.block_on(calls::stop_agent_and_wait(err, s));
    EXPECT_EQ(err.str(), "");
    EXPECT_LT(Clock::now() - began, strell_test_support::patience(3s));
}

TEST_F(AgentCallsTest, ARunningAgentIsAskedToShowItsWindow) {
    serve();
    EXPECT_TRUE(rt.block_on(calls::agent_answers(roomy())));
    EXPECT_TRUE(rt.block_on(calls::show_running_agent(roomy())));
    auto queued = inbox->try_recv();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(std::holds_alternative<daemon::local::ShowWindow>(*queued));
}

TEST_F(AgentCallsTest, ASecondAgentIsRefusedWhileOneAnswersAndLetThroughOnceItIsGone) {
    // An agent run on a scratch root: answers Status until it is asked to shut down.
    strell_test_support::ScopedEnv serve_port{"TARNWICK_SERVE_PORT", "0"};
    strell_test_support::TempDir root{"agent-calls"};
    auto channel = daemon::request_channel();
    daemon::AgentEnv env{root.path(), status, std::move(channel.first), true};
    std::promise<strell_core::Result<void>> ended;
    auto ended_f = ended.get_future();
    asio::co_spawn(rt.executor(), daemon::run_daemon(rt.blocking(), std::move(env), std::move(channel.second)),
                   [&](std::exception_ptr, strell_core::Result<void> r) { ended.set_value(std::move(r)); });
    auto s = roomy();
    for (int i = 0; i < 200 && !rt.block_on(calls::agent_answers(s)); ++i) std::this_thread::sleep_for(5ms);
    // The pipe answers from its first moment, with the snapshot the test
    // began with until the loop has published its own.
    ASSERT_TRUE(strell_test_support::eventually([&] { return status.version() > 0; }));

    auto st = rt.block_on(calls::ask_agent(ipc::request::Status{}, s));
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(std::holds_alternative<ipc::reply::Status>(*st));
    EXPECT_EQ(std::get<ipc::reply::Status>(*st).snapshot, status.get());

    const auto began = Clock::now();
    auto refused = rt.block_on(calls::refuse_second_agent(s));
    ASSERT_FALSE(refused);
    EXPECT_GE(Clock::now() - began, s.refuse_wait);
    EXPECT_LT(Clock::now() - began, s.refuse_wait + strell_test_support::patience(5s));

    // Another claim of the pipe is refused too, whatever the probes say.
    ipc::PipeSettings no_wait;
    no_wait.claim_retries = 0;
    auto claim = rt.block_on(ipc::claim_control_pipe(no_wait));
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), ipc::already_running_error());

    // Stopping it: the pipe goes away and a new start may go on at once.
    std::ostringstream err;
    rt.block_on(calls::stop_agent_and_wait(err, s));
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(ended_f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ended_f.get());
    EXPECT_FALSE(std::filesystem::exists(socket()));
    EXPECT_TRUE(rt.block_on(calls::refuse_second_agent(s)));
}

TEST_F(AgentCallsTest, ARefusalEndsEarlyWhenTheAgentGoesAway) {
    serve();
    auto s = roomy();
    s.refuse_wait = 5s;
    std::thread going([&] {
        std::this_thread::sleep_for(200ms);
        stop.cancel();  // the listener ends and takes its socket with it
    });
    const auto began = Clock::now();
    auto r = rt.block_on(calls::refuse_second_agent(s));
    going.join();
    EXPECT_TRUE(r) << r.error();
    EXPECT_GE(Clock::now() - began, 200ms);
    EXPECT_LT(Clock::now() - began, strell_test_support::patience(2s));
}

TEST_F(AgentCallsTest, AnAgentThatDoesNotStopOnlyGetsAWarning) {
    serve();  // its "main loop" (the test) never acts on Shutdown
    const auto s = quick();
    std::ostringstream err;
    const auto began = Clock::now();
    rt.block_on(calls::stop_agent_and_wait(err, s));
    EXPECT_GE(Clock::now() - began, s.stop_deadline);
    EXPECT_EQ(err.str(), "warning: agent still running after shutdown request; continuing\n");
    auto queued = inbox->try_recv();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(std::holds_alternative<daemon::local::Shutdown>(*queued));
}

TEST(ExpectOkReply, TurnsRepliesIntoOutcomes) {
    struct Case {
        strell_core::Result<ipc::Reply> outcome;
        std::string error;  // empty: success
        std::string printed;
    };
    status::StatusSnapshot snapshot;
    snapshot.version = "1.2.3";
    const std::vector<Case> cases{
        {ipc::Reply{ipc::reply::Ok{}}, "", "Serving started.\n"},
        {ipc::Reply{ipc::reply::Err{"the model isn't downloaded yet, so it can't serve"}},
         "the model isn't downloaded yet, so it can't serve", ""},
        {strell_core::unexpected(strell_core::CoreError::other("the agent didn't answer in time")),
         "agent not reachable: the agent didn't answer in time", ""},
        {strell_core::unexpected(strell_core::CoreError::io(std::make_error_code(std::errc::broken_pipe))),
         "agent not reachable: io: Broken pipe", ""},
        // No agent is said the same way everywhere, with the step that starts one.
        {strell_core::unexpected(strell_core::CoreError::io(std::make_error_code(std::errc::connection_refused))),
         "Tarnwick Strell isn't running; start it with `tarnwick service install`", ""},
        {strell_core::unexpected(strell_core::CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory))),
         "Tarnwick Strell isn't running; start it with `tarnwick service install`", ""},
        // The kind alone: a status is thousands of characters.
        {ipc::Reply{ipc::reply::Status{snapshot}}, "unexpected reply from the agent: Status", ""},
    };
    strell_test_support::TempDir config("agent-calls-config");
    strell_test_support::ScopedEnv own_config("XDG_CONFIG_HOME", config.path().string());
    strell_test_support::ScopedEnv no_dev_marker("TARNWICK_DEV_INVOCATION", std::nullopt);
    for (const auto& c : cases) {
        std::ostringstream out;
        auto r = calls::expect_ok_reply(c.outcome, "Serving started.", out);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
        EXPECT_EQ(out.str(), c.printed);
    }
}

}  // namespace
}  // namespace ipc_test
