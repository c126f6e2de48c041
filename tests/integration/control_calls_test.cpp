// The agent's own calls to a fake Control once it runs with a session.

#include "tests/integration/agent_harness.hpp"

#include <thread>

#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "tests/support/http_stand_in.hpp"

namespace {

using namespace agent_harness;
namespace state = strell_core::state;
using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

// Each test saves a session pointing at the fake Control, starts the agent with peer serving on or
// off, ends it, and then reads which calls Control recorded.
class AgentControlCalls : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    HttpStandIn control;
    // Holds the credential's body back until the test has looked for an early keys call.
    Gate credential_answer;

    void SetUp() override {
        AgentRun::SetUp();
        const std::string credential = R"({"credential":"c","kid":"k1","expires_at":"2099-01-01T00:00:00Z"})";
        // The full length is declared ahead of the wait, so the agent can see a 200 while the body
        // is still unfinished. A keys call sent on the status alone would then show up early.
        control.on("GET", "/agent/d1/membership-credential",
                   StandInReply::status(200)
                       .header("content-type", "application/json")
                       .length(credential.size())
                       .wait(credential_answer)
                       .send(credential));
        control.on("GET", "/agent/d1/org-verification-keys",
                   StandInReply::json(R"({"owner":"o","issuer":"i","audience":"a","keys":[]})"));
        // With no control session open, the agent asks whether Control still knows it.
        control.on("GET", "/agent/d1/available-models", StandInReply::json(R"({"models":[]})"));
        state::Session session;
        // The id must match the d1 in the paths above, and the key is the bearer token the first
        // test expects.
        session.identity = {"d1", "device-api-key", control.base_url(), std::string("Desk"), std::nullopt};
        session.transport.kind = "zenoh";
        EXPECT_TRUE(state::save_session(strell_core::paths::session_file(root), session));
    }

    void run_agent(bool peer_serving) {
        // Saved before the start, so the agent finds the setting already on disk when it comes up.
        state::DesiredState desired;
        desired.peer_serving_enabled = peer_serving;
        ASSERT_TRUE(state::save_desired_state(desired, root));
        agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
        ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    }

    // Control's calls other than that question.
    std::vector<strell_test_support::StandInRequest> credential_calls() const {
        // This list hides the fixture's log path of the same name.
        std::vector<strell_test_support::StandInRequest> out;
        for (auto& r : control.requests())
            if (r.path != "/agent/d1/available-models") out.push_back(r);
        return out;
    }

    void shut_down() {
        EXPECT_EQ(ask(socket(), "\"Shutdown\"\n"), std::optional<std::string>("\"Ok\"\n"));
        EXPECT_EQ(wait_exit(*agent, 10s), std::optional<int>(0)) << slurp(out);
        agent.reset();
    }
};

TEST_F(AgentControlCalls, WithPeerServingOnTheAgentFetchesItsCredentialThenTheKeys) {
    run_agent(true);
    // Polls for at most 1000 × 10 ms, about 10 s. Running out is not a failure here; the size
    // check below reports it.
    for (int i = 0; i < 1000 && credential_calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    // The keys wait for the credential's answer.
    std::this_thread::sleep_for(300ms);
    // Still one call after the pause: had the agent asked for both at once, there would be two.
    EXPECT_EQ(credential_calls().size(), 1u);
    credential_answer.open();
    for (int i = 0; i < 1000 && credential_calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    shut_down();
    // Read after the agent has exited, so no later call can change the list.
    const auto asked = credential_calls();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, "/agent/d1/membership-credential");
    EXPECT_EQ(asked[1].path, "/agent/d1/org-verification-keys");
    // Both calls carry the session's device key; the keys call does not switch to the credential
    // "c" just fetched.
    for (const auto& r : asked) {
        EXPECT_EQ(r.method, "GET");
        ASSERT_TRUE(r.header("authorization"));
        EXPECT_EQ(*r.header("authorization"), "Bearer device-api-key");
    }
}

TEST_F(AgentControlCalls, WithPeerServingOffNeitherIsAsked) {
    run_agent(false);
    shut_down();
    // Covers the whole run from start to exit, with the available-models question filtered out.
    EXPECT_TRUE(credential_calls().empty());
}

}  // namespace
