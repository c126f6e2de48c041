// The routing state: the compiled policy and the seven watched values the
// gateway and the Control tasks follow, with the removed-from-Control view,
// the last good policy kept, and readers woken only by real changes.

#include <gtest/gtest.h>

#include <fstream>

#include "core/daemon/serving/routing_state.hpp"
#include "core/daemon/telemetry/routing_status.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace daemon = strell_core::daemon;
namespace state = strell_core::state;
namespace fx = builder_fixture;
using strell_core::log::Capture;
using strell_core::log::Level;

const state::Route kPeerRoute = state::RoutePeer{"http://10.0.0.9:8100"};

// Sets up a desired state in which every watched value has something to show, and applies it to
// real channels. Tests change the desired state, apply it again and read the channels. The runtime
// is declared first and so is destroyed last, after the channels and the gateway.
class RoutingState : public ::testing::Test {
protected:
    strell_core::runtime::Runtime rt;
    strell_test_support::TempDir dir{"routing-state"};
    // Keeps a route override in the environment from counting as a peer in use, which would hide
    // what the desired state does.
    strell_test_support::ScopedEnv no_override{"TARNWICK_PEER_ROUTE", std::nullopt};
    strell_core::routing::SharedCompiledRoute compiled;
    std::shared_ptr<daemon::ControlTaskChannels> channels = daemon::make_control_task_channels(nullptr);
    strell_core::serve::GatewayContext gateway;
    state::DesiredState desired;

    RoutingState() {
        // The served model's file, which the peer offer sizes.
        std::filesystem::create_directories(dir / "models");
        std::ofstream(dir / "models" / "lm1.gguf") << "not a real model";
        state::RoutingPolicyDocument policy = fx::status_policy(state::DestinationDevice{});
        // These ids are what the provider list shows once the state is applied.
        policy.refs.key_ids = {"key-1", "key-2"};
        desired.routing = kPeerRoute;
        desired.routing_policy = policy;
        desired.peer_serving_enabled = true;
        desired.pipelines = {fx::language_model("lm1", "lm1.gguf", true, std::string("coder"))};
        // The alias given above is what gives the model its serving settings; without one there
        // would be nothing to dereference here.
        std::get<state::LanguageModel>(desired.pipelines[0].pipeline).serving->origins = {"http://app.test"};
    }

    // Runs one pass to its end, so the channels can be read as soon as it returns. The memory
    // figure is fixed at 64 GiB so that the peer offer doesn't depend on the machine running the
    // test. The two flags are separate: one blanks what comes from Control, the other lets the
    // policy be compiled.
    void apply(bool removed, bool apply_policy) {
        daemon::RoutingTargets targets{compiled, *channels, gateway, rt.blocking(), dir.path(), [] {
                                           return strell_core::engines::llm::MemoryFigures{64ull << 30, {}};
                                       }};
        rt.block_on(daemon::apply_routing_state(std::move(targets), desired, removed, apply_policy));
    }
    // Takes the lock for the whole read, since the id and revision must come from the same
    // document. The result has the form "pol-1@7", or nothing if no policy is compiled.
    std::optional<std::string> compiled_policy() {
        std::lock_guard lk(compiled.mutex);
        if (!compiled.route.document) return std::nullopt;
        return compiled.route.document->policy_id + "@" + compiled.route.document->revision;
    }
    // Every channel's version, in a fixed order.
    std::vector<std::uint64_t> versions() const {
        // The order is a contract with the tests, which pick a channel by its position: the last
        // one, index 6, is peer serving.
        return {channels->personal_route.version(), channels->provider_list.version(), gateway.allowed_origins.version(),
                gateway.peer_offer.version(),       gateway.local_serving.version(),   channels->peer_use.version(),
                gateway.peer_serving.version()};
    }
};

TEST_F(RoutingState, RemovedFromControlEmptiesRoutingAndPeerServingUntilItClears) {
    apply(false, true);
    // Checks both pictures with one list, so a value added here is tested in each direction. What
    // depends on Control switches with the flag; what the device serves by itself is expected to
    // stay the same.
    auto shown = [&](bool present) {
        EXPECT_EQ(channels->personal_route.get(), present ? kPeerRoute : state::Route{});
        const std::vector<std::string> key_ids = present ? std::vector<std::string>{"key-1", "key-2"}
                                                         : std::vector<std::string>{};
        EXPECT_EQ(channels->provider_list.get(), key_ids);
        EXPECT_EQ(gateway.peer_serving.get(), present);
        EXPECT_EQ(channels->peer_use.get(), present);
        EXPECT_EQ(compiled_policy(), present ? std::optional<std::string>("pol-1@7") : std::nullopt);
        // The models and their origins stay.
        EXPECT_EQ(gateway.local_serving.get(), true);
        EXPECT_TRUE(gateway.allowed_origins.get().contains("http://app.test"));
        EXPECT_EQ(gateway.peer_offer.get().offered, (std::set<std::string>{"coder"}));
    };
    shown(true);
    // The desired state is left untouched. The flag alone empties the view, which is why the next
    // pass can bring everything back from the same state.
    apply(true, true);
    shown(false);
    apply(false, true);
    shown(true);
}

TEST_F(RoutingState, APolicyThatFailsNowKeepsTheLastGoodOneAndOnlyItsCommandCompilesIt) {
    apply(false, true);
    // Started after the first pass, so it holds no log lines from the good policy.
    Capture logs{"strell_core::daemon::routing_state"};
    state::RoutingPolicyDocument broken = *desired.routing_policy;
    broken.revision = "8";
    broken.rules = {fx::some_rule(), fx::some_rule()};  // a repeated rule id
    desired.routing_policy = broken;
    // Without the policy flag the broken document isn't even tried, so no warning appears. The
    // next pass tries it, warns and leaves revision 7 in place.
    apply(false, false);
    EXPECT_FALSE(logs.find(Level::Warn, "routing policy rejected"));
    apply(false, true);
    EXPECT_TRUE(logs.find(Level::Warn, "routing policy rejected; keeping the last good policy"));
    EXPECT_EQ(compiled_policy(), std::optional<std::string>("pol-1@7"));

    // Only a policy command compiles a new one; a null policy drops it.
    desired.routing_policy->rules.clear();
    apply(false, false);
    EXPECT_EQ(compiled_policy(), std::optional<std::string>("pol-1@7"));
    apply(false, true);
    EXPECT_EQ(compiled_policy(), std::optional<std::string>("pol-1@8"));
    // A missing policy is different from a broken one: it clears the compiled route instead of
    // keeping the last good one.
    desired.routing_policy.reset();
    apply(false, true);
    EXPECT_EQ(compiled_policy(), std::nullopt);
}

TEST_F(RoutingState, EachChannelWakesItsReadersOnlyWhenItsValueChanges) {
    apply(false, true);
    const std::vector<std::uint64_t> first = versions();
    // Two more passes over the same state, with and without the policy flag. Recompiling an equal
    // policy must not wake a reader either.
    apply(false, true);
    apply(false, false);
    EXPECT_EQ(versions(), first);
    desired.peer_serving_enabled = false;
    apply(false, false);
    std::vector<std::uint64_t> want = first;
    // Index 6 is peer serving, the one value that the change touches; the other six versions must
    // stand still.
    ++want[6];
    EXPECT_EQ(versions(), want);
}

TEST_F(RoutingState, WithoutPeersPeersInUseFollowsThePeerRouteOverrideAlone) {
    // Takes away the peer route, the policy and peer serving, so that nothing in the desired state
    // is left to put a peer in use.
    desired.routing = state::Route{};
    desired.routing_policy.reset();
    desired.peer_serving_enabled = false;
    apply(false, true);
    EXPECT_FALSE(channels->peer_use.get());
    // Replaces the unset value from the fixture for the rest of this test. As a local it is
    // destroyed before the fixture's own, so the two are undone in the right order.
    strell_test_support::ScopedEnv override_set{"TARNWICK_PEER_ROUTE", std::string("http://10.0.0.5:8100")};
    apply(false, false);
    EXPECT_TRUE(channels->peer_use.get());
}

TEST(PublishIfChanged, WakesReceiversOnlyOnARealChange) {
    strell_core::runtime::Watch<daemon::RoutePreview> watch{daemon::RoutePreview{}};
    daemon::RoutePreview p;
    p.state = daemon::PreviewState::NoDestination;
    // Makes the preview differ from the default one that the watch starts with, so the first
    // publish is a real change.
    p.step_marks = {2, 2};
    EXPECT_TRUE(daemon::publish_if_changed(watch, p));
    EXPECT_FALSE(daemon::publish_if_changed(watch, p));
    // Two publishes but one step of the version: the second found an equal value and sent nothing.
    EXPECT_EQ(watch.version(), 1u);
}

}  // namespace
