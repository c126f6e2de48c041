// The telemetry rounds of an agent run and the reachability watch they
// start: a cloud destination the gateway failed to reach is probed on the
// rounds that collected a metrics sample, and on no other.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <set>
#include <stdexcept>

#include "tests/support/gateway_client.hpp"

namespace agent_loop {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;

struct TelemetryRounds : AgentLoop {
    HttpStandIn provider;
    ScopedEnv base{"TARNWICK_ANTHROPIC_BASE", provider.base_url() + "/v1"};
    ScopedEnv key{"ANTHROPIC_API_KEY", std::string("sk-test")};
    // While set, every metrics sample fails to collect.
    std::shared_ptr<std::atomic<bool>> samples_fail = std::make_shared<std::atomic<bool>>(true);

    TelemetryRounds() {
        settings.device.disk_free = [fail = samples_fail]() -> std::optional<std::uint64_t> {
            if (fail->load()) throw std::runtime_error("the disk can't be measured");
            return std::nullopt;
        };
        state::DesiredState desired;
        desired.telemetry_interval_secs = 1;
        state::RoutingPolicyDocument policy;
        policy.policy_id = "pol-1";
        policy.revision = "1";
        policy.default_destination = state::DestinationKey{"k", "anthropic", "claude-x"};
        desired.routing_policy = policy;
        EXPECT_TRUE(state::save_desired_state(desired, root));
    }

    // Connections to the provider that carried no request: the watch's probes.
    std::size_t probes() const {
        std::set<std::uint64_t> carried;
        for (const auto& r : provider.requests()) carried.insert(r.connection);
        return provider.connections_accepted() - carried.size();
    }
};

TEST_F(TelemetryRounds, OnlyARoundThatCollectedASampleStartsTheReachabilityWatch) {
    provider.on("POST", "/v1/messages",
                StandInReply::json(R"({"type":"error","error":{"type":"api_error","message":"down"}})", 500));
    Capture logs{"strell_core::daemon::metrics", "strell_core::serve"};
    start();
    ASSERT_TRUE(logs.wait_for("serving proxy bound")) << logs.text();

    // The failed request leaves the destination in the breaker.
    const auto bound = logs.find(Level::Info, "serving proxy bound");
    strell_test_support::GatewayClient client(static_cast<std::uint16_t>(std::stoul(*bound->field("port"))));
    ASSERT_TRUE(client.connected());
    auto reply = client.request("POST", "/v1/messages", {{"content-type", "application/json"}},
                                R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << reply->body;
    ASSERT_FALSE(provider.requests().empty());

    const std::size_t failed_before = logs.count("metrics collect task failed");
    ASSERT_TRUE(strell_test_support::eventually(
        [&] { return logs.count("metrics collect task failed") >= failed_before + 2; }, 30s, 20ms))
        << logs.text();
    EXPECT_EQ(probes(), 0u) << "no watch after rounds without a sample";

    samples_fail->store(false);
    EXPECT_TRUE(strell_test_support::eventually([&] { return probes() >= 1; }, 30s, 20ms));
    EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace agent_loop
