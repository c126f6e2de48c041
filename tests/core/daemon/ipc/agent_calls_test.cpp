#include "core/daemon/agent_calls.hpp"
#include "core/daemon/agent.hpp"
#include "core/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "tests/core/daemon/ipc/pipe_harness.hpp"
#include "tests/support/scoped_env.hpp"

namespace ipc_test {
namespace {

namespace calls = strell_core::daemon::agent_calls;
using Clock = std::chrono::steady_clock;

calls::AgentCallSettings quick() {
    calls::AgentCallSettings s;
    s.ask_limit = 200ms;
    s.ask_limit_long = 400ms;
    s.stop_deadline = 300ms;
    s.stop_poll = 20ms;
    s.refuse_wait = 300ms;
    s.refuse_probe_limit = 300ms;
    s.refuse_pause = 25ms;
    return s;
}

// For an agent that answers: short pauses, but limits a loaded machine never
// reaches, so only a call that waits for nothing passes them.
calls::AgentCallSettings roomy() {
    calls::AgentCallSettings s = quick();
    s.ask_limit = 10s;
    s.ask_limit_long = 10s;
    s.stop_deadline = 10s;
    s.refuse_probe_limit = 10s;
    return s;
}

// Something holding the pipe that never answers: it takes each connection and
// either keeps it open in silence or closes it at once.
class MuteAgentTest : public PipeFixture {
protected:
    void start_mute(bool close_at_once) {
        auto lock = platform::InstanceLock::try_acquire(ipc::control_pipe_path());
        ASSERT_TRUE(lock && *lock);
        instance = std::move(**lock);
        auto listener = platform::LocalListener::bind(rt.executor(), ipc::control_pipe_path(), *instance);
        ASSERT_TRUE(listener) << listener.error();
        auto run = [](platform::LocalListener l, bool close_at_once, std::atomic<int>& accepted,
                      runtime::CancellationToken token) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            std::vector<platform::LocalStream> held;
            auto loop = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto s = co_await l.accept();
                    if (!s) co_return;
                    ++accepted;
                    if (!close_at_once) held.push_back(std::move(*s));
                }
            };
            co_await (loop() || token.cancelled());
        };
        runtime::spawn(asio::make_strand(rt.executor()), "stand-in listener",
                       run(std::move(*listener), close_at_once, accepted, stop));
    }
    std::atomic<int> accepted{0};
};

TEST_F(MuteAgentTest, AskAgentGivesUpAtItsLimitWhichIsLongerForChangesThatAreAwaited) {
    start_mute(false);
    struct Case {
        ipc::Request request;
        std::chrono::milliseconds limit;
    };
    const auto s = quick();
    for (const Case& c : {Case{ipc::request::Status{}, s.ask_limit}, Case{ipc::request::SetServing{"p", true}, s.ask_limit_long},
                          Case{ipc::request::SetModelSettings{"p", {}}, s.ask_limit_long}}) {
        const auto began = Clock::now();
        auto r = rt.block_on(calls::ask_agent(c.request, s));
        const auto took = Clock::now() - began;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "the agent didn't answer in time");
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, c.limit + 2s);
    }
}

TEST_F(MuteAgentTest, AnAgentThatHoldsThePipeInSilenceIsRefusedAfterOneProbe) {
    start_mute(false);
    auto s = quick();
    s.refuse_wait = 50ms;  // passes during the first probe
    const auto began = Clock::now();
    auto r = rt.block_on(calls::refuse_second_agent(s));
    ASSERT_FALSE(r);
    EXPECT_GE(Clock::now() - began, s.refuse_probe_limit);
    EXPECT_EQ(accepted.load(), 1);
}

TEST_F(MuteAgentTest, AnAgentThatClosesWithoutAnsweringCountsAsThere) {
    start_mute(true);
    auto s = quick();
    s.refuse_wait = 1s;  // room for several probes on a loaded machine
    const auto began = Clock::now();
    auto r = rt.block_on(calls::refuse_second_agent(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Tarnwick Strell is already running on this computer; `tarnwick status` shows it. A second copy "
              "would sign in as this device too");
    EXPECT_GE(Clock::now() - began, s.refuse_wait);
    EXPECT_GE(accepted.load(), 3);  // probed again and again, 25 ms apart

    // Closed before the request was written, or after: a broken pipe, or an
    // empty reply line.
    auto direct = call(ipc::request::Status{});
    ASSERT_FALSE(direct);
    EXPECT_TRUE(ipc::is_closing_connection_error(direct.error()) ||
                direct.error().to_string() == "json: EOF while parsing a value at line 1 column 0")
        << direct.error();
}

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
    EXPECT_LT(Clock::now() - began, 3s);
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

    auto st = rt.block_on(calls::ask_agent(ipc::request::Status{}, s));
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(std::holds_alternative<ipc::reply::Status>(*st));
    EXPECT_EQ(std::get<ipc::reply::Status>(*st).snapshot, status.get());

    const auto began = Clock::now();
    auto refused = rt.block_on(calls::refuse_second_agent(s));
    ASSERT_FALSE(refused);
    EXPECT_GE(Clock::now() - began, s.refuse_wait);
    EXPECT_LT(Clock::now() - began, s.refuse_wait + 5s);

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
    EXPECT_LT(Clock::now() - began, 2s);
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
        {strell_core::unexpected(strell_core::CoreError::io(std::make_error_code(std::errc::connection_refused))),
         "agent not reachable: io: Connection refused", ""},
        {ipc::Reply{ipc::reply::Status{snapshot}}, "unexpected reply from the agent: Status(StatusSnapshot { version: \"1.2.3\"", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        auto r = calls::expect_ok_reply(c.outcome, "Serving started.", out);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
        }
        EXPECT_EQ(out.str(), c.printed);
    }
}

}  // namespace
}  // namespace ipc_test
