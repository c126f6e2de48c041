/*
 * Runs metrics steps against a fixture device tree and checks what each one leaves behind: the
 * JSON payload, the signal map in the gateway, the count of status rebuilds and the
 * TelemetryOutputs. StepWorld owns the state; step() builds a MetricsStep whose callbacks write
 * back into it, and run() drives that step to its end before the assertions read the results. Set
 * `transport` before calling step(), which reads it at once; `fail_put` and `lan_address` are read
 * later, when the callbacks run. The last test calls the address lookup directly, without a step.
 */
#include "core/daemon/telemetry/telemetry_step.hpp"

#include <gtest/gtest.h>

#include "core/json/node.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/routing/fixture.hpp"
#include "tests/core/telemetry/device_tree.hpp"
#include "tests/support/scoped_env.hpp"

namespace telemetry_step_test {
namespace {

namespace asio = boost::asio;
namespace dm = strell_core::daemon;
namespace rtm = strell_core::runtime;
namespace st = strell_core::state;
namespace log = strell_core::log;
using namespace std::chrono_literals;
using strell_test_support::ScopedEnv;

// The step's world: a fixture tree behind the sampler, a gateway, a routing
// state, a manual clock, and a record of every publication and rebuild.
struct StepWorld {
    telemetry_test::DeviceTree tree;
    rtm::ManualClock clock;
    std::shared_ptr<dm::SharedSampler> sampler;
    st::DesiredState desired;
    strell_core::routing::SharedCompiledRoute routing;
    strell_core::serve::GatewayContext gateway;
    dm::TelemetryOutputs out;
    std::vector<std::string> published;
    int rebuilds = 0;
    bool transport = true;
    bool fail_put = false;
    std::atomic<bool> lan_warned{false};
    std::optional<std::string> lan_address = "192.0.2.7";

    // Half of 16777216 kB is available, which gives the figures expected below: 50.0 percent used
    // and 8388608 / 1048576 = 8.0 GB of headroom. Unless `from_tree` is false, the settings passed
    // in are replaced by the tree's own.
    explicit StepWorld(strell_core::telemetry::GpuWatchSettings settings = {}, bool from_tree = true) {
        tree.meminfo(16777216, 8388608);
        if (from_tree) settings = tree.settings();
        sampler = std::make_shared<dm::SharedSampler>(strell_core::telemetry::GpuWatch(settings));
    }

    // The callbacks capture `this` and the step takes pointers to `lan_warned` and `clock`, so the
    // world must stay in place and outlive the step.
    dm::MetricsStep step(dm::InferenceFigures figures = {}, bool peer_serving = false) {
        dm::MetricsStep s;
        s.sampler = sampler;
        s.inputs.figures = std::move(figures);
        s.inputs.peer_serving = peer_serving;
        s.inputs.port = 8100;
        s.inputs.lan_address = [this] { return lan_address; };
        s.inputs.lan_warned = &lan_warned;
        s.rebuild_status = [this] { ++rebuilds; };
        if (transport)
            s.publish = [this](std::string payload) -> asio::awaitable<strell_core::Result<void>> {
                // Recorded before the failure check, so `published` counts attempts: a refused put
                // still adds its payload.
                published.push_back(std::move(payload));
                if (fail_put) co_return strell_core::unexpected(strell_core::CoreError::other("router gone"));
                co_return strell_core::Result<void>{};
            };
        s.clock = &clock;
        return s;
    }

    // Blocks until the step is done, so callers can read the results without waiting. The scope is
    // built here without set-up fields; a test that needs them has to build its own scope.
    void run(dm::MetricsStep s) {
        rtm::Runtime rt;
        rt.block_on([&]() -> asio::awaitable<void> {
            dm::SampleScope scope{desired, routing, gateway};
            co_await dm::run_metrics_step(rt.blocking(), std::move(s), scope, out);
        }());
    }
};

// Keeps the keys in the order of the payload, so a comparison also pins that order. Text that
// doesn't parse, or isn't an object, gives an empty list and fails the comparison.
std::vector<std::string> keys_of(const std::string& payload) {
    std::vector<std::string> keys;
    auto v = strell_core::json::parse_value(payload);
    if (v && v->is_object())
        for (const auto& m : v->as_object()) keys.emplace_back(m.key());
    return keys;
}

TEST(MetricsStep, PublishesTheSampleAndHandsTheMapToTheGateway) {
    StepWorld w;
    const auto version_before = w.gateway.signals.version();
    w.run(w.step());
    w.run(w.step());
    ASSERT_EQ(w.published.size(), 2u);
    EXPECT_EQ(keys_of(w.published[0]),
              (std::vector<std::string>{"timestamp", "cpu_usage", "ram_usage", "ram_headroom_gb",
                                        "storage_available_gb", "temperature_celsius", "gpu_usage", "battery_percent",
                                        "power", "tokens_per_second", "ttft_ms", "serving_model",
                                        "serving_pipeline_id", "serving_endpoint", "routing", "setup_attempt_id",
                                        "consent_generation"}));
    EXPECT_NE(w.published[0].find("\"ram_usage\":50.0,\"ram_headroom_gb\":8.0,"), std::string::npos);
    // Default figures show how absent measurements are written: a rate of 0.0, a first-token time
    // of -1.0 and a null model.
    EXPECT_NE(w.published[0].find("\"tokens_per_second\":0.0,\"ttft_ms\":-1.0,\"serving_model\":null,"),
              std::string::npos);
    EXPECT_NE(w.published[0].find("\"routing\":null,\"setup_attempt_id\":null"), std::string::npos);
    EXPECT_EQ(w.rebuilds, 2);
    // The same map twice is still sent twice: the gateway sees every tick.
    EXPECT_EQ(w.gateway.signals.version(), version_before + 2);
    const auto signals = w.gateway.signals.get();
    EXPECT_EQ(std::get<double>(signals.at("device.ram_headroom_gb")), 8.0);
    // The test writes no thermal zone, so the temperature is missing from the map altogether, not
    // held there as a placeholder value.
    EXPECT_EQ(signals.count("device.temp_c"), 0u);
    EXPECT_EQ(signals.at("device.power"), st::Scalar(std::string("mains")));
}

TEST(MetricsStep, WithoutATransportNothingIsPublishedButTheStatusIsRebuilt) {
    StepWorld w;
    w.transport = false;
    w.run(w.step());
    EXPECT_TRUE(w.published.empty());
    EXPECT_EQ(w.rebuilds, 1);
    EXPECT_EQ(w.gateway.signals.get().count("device.cpu_pct"), 1u);
}

// An IPv6 address needs brackets so that the port can be told apart from its colons; blanks are
// trimmed, and a host name passes through unchanged.
TEST(MetricsStep, FreshFiguresTheAdvertisedAddressAndTheStatusAddress) {
    struct Case {
        const char* name;
        bool peer_serving;
        std::optional<std::string> address;
        std::optional<std::string> endpoint;
    } cases[] = {
        {"serving off", false, "192.0.2.7", std::nullopt},
        {"IPv4", true, "192.0.2.7", "http://192.0.2.7:8100"},
        {"IPv6 in brackets", true, "fd00::7", "http://[fd00::7]:8100"},
        {"blanks around", true, " 192.0.2.8 \n", "http://192.0.2.8:8100"},
        {"a host name", true, "studio.lan", "http://studio.lan:8100"},
        {"no address", true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepWorld w;
        w.lan_address = c.address;
        // 42.5 has an exact float form, so the comparisons as double need no tolerance.
        w.run(w.step(dm::InferenceFigures{42.5f, 180, "coder", "p-coder"}, c.peer_serving));
        ASSERT_EQ(w.published.size(), 1u);
        auto v = strell_core::json::parse_value(w.published[0]);
        ASSERT_TRUE(v);
        const auto& o = v->as_object();
        EXPECT_EQ(o.at("tokens_per_second").to_number<double>(), 42.5);
        EXPECT_EQ(o.at("ttft_ms").to_number<double>(), 180.0);
        EXPECT_EQ(o.at("serving_model").as_string(), "coder");
        if (c.endpoint) {
            EXPECT_EQ(o.at("serving_endpoint").as_string(), *c.endpoint);
            EXPECT_EQ(w.out.lan_api, *c.endpoint + "/v1");
        } else {
            EXPECT_TRUE(o.at("serving_endpoint").is_null());
            EXPECT_FALSE(w.out.lan_api);
        }
        // Holds for the cases without an endpoint too: the speed figures don't depend on peer
        // serving.
        EXPECT_EQ(std::get<double>(w.gateway.signals.get().at("llm.tok_s")), 42.5);
    }
}

TEST(MetricsStep, TheSystemAddressFromTheEnvironment) {
    ScopedEnv advertise("TARNWICK_SERVE_ADVERTISE", "192.0.2.7");
    StepWorld w;
    dm::MetricsStep s = w.step({}, true);
    // An empty function differs from a lookup that returns nullopt: the step falls back to the
    // system lookup, which here takes its answer from the environment variable set above.
    s.inputs.lan_address = {};
    w.run(std::move(s));
    EXPECT_EQ(w.out.lan_api, "http://192.0.2.7:8100/v1");
}

TEST(MetricsStep, RoutingStatusRefusalAndConsent) {
    using namespace routing_test;
    StepWorld w;
    // Thermal zones report thousandths of a degree: 85000 becomes 85.0, which is above the rule's
    // limit of 80.0 and makes `hot` the active rule.
    w.tree.write("sys/class/thermal/thermal_zone0/temp", "85000\n");
    // The policy must be compiled into the world's route before run(), since the step evaluates
    // its rules against the fresh sample.
    ASSERT_TRUE(strell_core::routing::compile_routing_policy(
        w.routing.route,
        policy(device(), {}, {rule("hot", {cond("device.temp_c", st::ConditionOp::Gt, 80.0)}, 0,
                                   key("k1", "openai", "gpt"))})));
    // A refused revision is reported beside the policy in force: r1 stays active while r9 appears
    // with its reason.
    w.desired.routing_refused = st::RoutingRefusal{std::string("r9"), "invalid routing_policy: x"};
    w.run(w.step());
    ASSERT_EQ(w.published.size(), 1u);
    const std::string& p = w.published[0];
    EXPECT_NE(p.find("\"routing\":{\"policy_id\":\"org-policy\",\"revision\":\"r1\",\"override_active\":false,"
                     "\"active_rule_id\":\"hot\",\"tripping\":{\"signal\":\"device.temp_c\",\"value\":85.0}"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("\"routing_refused\":{\"revision\":\"r9\",\"reason\":\"invalid routing_policy: x\"}"),
              std::string::npos)
        << p;
    ASSERT_TRUE(w.out.routing);
    EXPECT_EQ(w.out.routing->active_rule_id, "hot");
    ASSERT_TRUE(w.out.route_preview);
    EXPECT_NE(w.out.route_preview->state, dm::PreviewState::None);

    // Consent travels only with an open set-up attempt.
    StepWorld consent;
    // run() leaves the set-up fields unset, so this part builds the scope itself.
    dm::MetricsStep s = consent.step();
    rtm::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        dm::SampleScope scope{consent.desired, consent.routing, consent.gateway};
        scope.setup_attempt_id = "a1";
        scope.consent_generation = 4;
        co_await dm::run_metrics_step(rt.blocking(), std::move(s), scope, consent.out);
    }());
    ASSERT_EQ(consent.published.size(), 1u);
    EXPECT_NE(consent.published[0].find("\"routing\":null,\"setup_attempt_id\":\"a1\",\"consent_generation\":4}"),
              std::string::npos)
        << consent.published[0];
}

TEST(MetricsStep, FailuresAreLoggedAtDebugAndTheStepGoesOn) {
    log::Capture logs{"strell_core::daemon::metrics"};
    StepWorld w;
    w.fail_put = true;
    w.run(w.step());
    EXPECT_TRUE(logs.contains(log::Level::Debug, "metrics publish failed")) << logs.text();

    // A sample that cannot complete: nothing published, no map, the status rebuilt.
    telemetry_test::DeviceTree tree;
    auto settings = tree.settings();
    // The exception starts inside the sampling; its text has to come back as the `error` field of
    // the log line.
    settings.disk_free = []() -> std::optional<std::uint64_t> { throw std::runtime_error("disk gone"); };
    // `false` keeps the throwing settings; with the default the constructor would replace them
    // with its own tree's.
    StepWorld broken(settings, false);
    const auto version = broken.gateway.signals.version();
    broken.run(broken.step());
    EXPECT_TRUE(broken.published.empty());
    EXPECT_EQ(broken.gateway.signals.version(), version);
    EXPECT_EQ(broken.rebuilds, 1);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "metrics collect task failed", {{"error", "disk gone"}}))
        << logs.text();

    // A sampler that could not be built fails the same way, step by step.
    StepWorld unsampled;
    dm::MetricsStep without = unsampled.step();
    without.sampler.reset();
    unsampled.run(std::move(without));
    EXPECT_TRUE(unsampled.published.empty());
    EXPECT_EQ(unsampled.rebuilds, 1);
    // This text differs from the earlier `disk gone`, so the entry already captured can't satisfy
    // the check.
    EXPECT_TRUE(logs.contains(log::Level::Debug, "metrics collect task failed",
                              {{"error", "the device sampler could not be built"}}))
        << logs.text();
}

TEST(LanAddressToAdvertise, WarnsOnceWhenNoAddressIsFound) {
    log::Capture logs{"strell_core::daemon::serving"};
    std::atomic<bool> warned{false};
    auto none = [] { return std::optional<std::string>(); };
    // With serving off the call returns no address and must leave `warned` unset; otherwise the
    // next call's warning would be lost.
    EXPECT_FALSE(dm::lan_address_to_advertise(false, 8100, none, &warned));
    EXPECT_EQ(logs.events().size(), 0u) << "serving off: nothing said";
    EXPECT_FALSE(dm::lan_address_to_advertise(true, 8100, none, &warned));
    EXPECT_FALSE(dm::lan_address_to_advertise(true, 8100, none, &warned));
    EXPECT_EQ(logs.count("peer serving is on but no LAN address resolved to advertise; this device will not be "
                         "routable as a peer. Set TARNWICK_SERVE_ADVERTISE=<lan-ip>."),
              1u)
        << logs.text();
    EXPECT_EQ(dm::lan_address_to_advertise(true, 9000, [] { return std::optional<std::string>("::1"); }, &warned),
              "http://[::1]:9000");
    // Text already in brackets doesn't count as IPv6; the other text fails on its `x`, which is no
    // hex digit.
    EXPECT_FALSE(dm::reads_as_ipv6("[::1]"));
    EXPECT_FALSE(dm::reads_as_ipv6("fd00::7:8100x"));
}

}  // namespace
}  // namespace telemetry_step_test
