// Agent calls against something that holds the pipe and never answers.

#include "tests/core/daemon/ipc/agent_calls_fixture.hpp"
#include "tests/support/patience.hpp"

namespace ipc_test {
namespace {

// Something holding the pipe that never answers: it takes each connection and
// keeps it open in silence, closes it at once, or reads the request and then
// closes it (an agent killed while it works on a request).
enum class Mute : std::uint8_t { keeps_open, closes_at_once, closes_after_the_request };

class MuteAgentTest : public PipeFixture {
protected:
    void start_mute(Mute how) {
        auto lock = platform::InstanceLock::try_acquire(ipc::control_pipe_path());
        ASSERT_TRUE(lock && *lock);
        instance = std::move(**lock);
        auto listener = platform::LocalListener::bind(rt.executor(), ipc::control_pipe_path(), *instance);
        ASSERT_TRUE(listener) << listener.error();
        auto run = [](platform::LocalListener l, Mute how, std::atomic<int>& accepted,
                      runtime::CancellationToken token) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            std::vector<platform::LocalStream> held;
            auto loop = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto s = co_await l.accept();
                    if (!s) co_return;
                    ++accepted;
                    if (how == Mute::keeps_open) held.push_back(std::move(*s));
                    if (how != Mute::closes_after_the_request) continue;
                    std::string line;
                    char buf[4096];
                    while (line.find('\n') == std::string::npos) {
                        auto got = co_await s->read_some(buf);
                        if (got.error || got.end) break;
                        line.append(buf, got.bytes);
                    }
                    s->close();
                }
            };
            co_await (loop() || token.cancelled());
        };
        runtime::spawn(asio::make_strand(rt.executor()), "stand-in listener",
                       run(std::move(*listener), how, accepted, stop));
    }
    std::atomic<int> accepted{0};
};

TEST_F(MuteAgentTest, AskAgentGivesUpAtItsLimitWhichIsLongerForChangesThatAreAwaitedAndLongestForARemoval) {
    start_mute(Mute::keeps_open);
    struct Case {
        ipc::Request request;
        std::chrono::milliseconds limit;
    };
    const auto s = quick();
    for (const Case& c : {Case{ipc::request::Status{}, s.ask_limit}, Case{ipc::request::SetServing{"p", true}, s.ask_limit_long},
                          Case{ipc::request::SetModelSettings{"p", {}}, s.ask_limit_long},
                          Case{ipc::request::RemoveModel{"p"}, s.ask_limit_removal}}) {
        const auto began = Clock::now();
        auto r = rt.block_on(calls::ask_agent(c.request, s));
        const auto took = Clock::now() - began;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "the agent didn't answer in time");
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, c.limit + strell_test_support::patience(2s));
    }
}

TEST_F(MuteAgentTest, AnAgentThatHoldsThePipeInSilenceIsRefusedAfterOneProbe) {
    start_mute(Mute::keeps_open);
    auto s = quick();
    s.refuse_wait = 50ms;  // passes during the first probe
    const auto began = Clock::now();
    auto r = rt.block_on(calls::refuse_second_agent(s));
    ASSERT_FALSE(r);
    EXPECT_GE(Clock::now() - began, s.refuse_probe_limit);
    EXPECT_EQ(accepted.load(), 1);
}

TEST_F(MuteAgentTest, AnAgentThatClosesWithoutAnsweringCountsAsThere) {
    start_mute(Mute::closes_at_once);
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

    // Closed before the request was written, or after: a broken exchange.
    auto direct = call(ipc::request::Status{});
    ASSERT_FALSE(direct);
    EXPECT_TRUE(ipc::is_closing_connection_error(direct.error())) << direct.error();
}

// The request read and the connection closed with no reply line at all: the
// user is told the exchange broke, not that a reply didn't read.
TEST_F(MuteAgentTest, AnAgentThatGoesAfterTheRequestIsABrokenExchange) {
    start_mute(Mute::closes_after_the_request);
    auto said = calls::ok_reply(rt.block_on(calls::ask_agent(ipc::request::UpdateApply{}, roomy())));
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error().to_string(), "agent not reachable: io: Connection reset by peer");
    EXPECT_FALSE(rt.block_on(calls::refuse_second_agent(quick())));
}

}  // namespace
}  // namespace ipc_test
