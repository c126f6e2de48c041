// The real agent's telemetry step: enrolled, one metrics sample a tick on its
// own key; enrolled or not, the status it rebuilds every tick carries the
// address this device advertises to its peers.

#include "tests/integration/agent_harness.hpp"
#include "tests/integration/enrolled_device.hpp"

#include <boost/json/parse.hpp>

#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace agent_harness;
namespace state = strell_core::state;
namespace bjson = boost::json;
using strell_test_support::ZenohRouter;

// Short against the one-second ticks the tests set, so a wait ends soon after the sample it needs.
constexpr std::chrono::milliseconds kPollEvery{20};

// The tests save the desired state before start_agent, so the agent's first tick already runs with
// the one-second interval and switches they chose. Both work on the same root, and the agent's
// output goes to a file that outlives the process.
class TelemetryRun : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    platform::Child start_agent() { return start({"--root", root.string(), "run"}, out, /*supervised=*/true); }

    // A failed save ends only this helper: ASSERT_TRUE returns from the function it stands in, so
    // the test records the failure and goes on.
    void save_desired(bool peer_serving, bool analytics = false) {
        state::DesiredState desired;
        desired.telemetry_interval_secs = 1;
        desired.peer_serving_enabled = peer_serving;
        desired.analytics_enabled = analytics;
        // Set only along with analytics, so the other tests run with the default generation.
        if (analytics) desired.analytics_generation = 3;
        ASSERT_TRUE(state::save_desired_state(desired, root));
    }
};

const std::string kMetricsPrefix = "vexel/devices/d1/metrics/";

// Keeps the order of router.puts(), which the rising-suffix check relies on. rfind with position 0
// matches only at the start of the key.
std::vector<ZenohRouter::Put> metrics_puts(const ZenohRouter& router) {
    std::vector<ZenohRouter::Put> got;
    for (const auto& p : router.puts())
        if (p.key.rfind(kMetricsPrefix, 0) == 0) got.push_back(p);
    return got;
}

TEST_F(TelemetryRun, EnrolledOneSampleATickOnItsOwnMetricsKey) {
    ZenohRouter router(login_router());
    enrol(root, router.endpoint("tcp"));
    save_desired(false);
    agent = start_agent();

    ASSERT_TRUE(strell_test_support::eventually([&] { return metrics_puts(router).size() >= 3; }, 60s, kPollEvery))
        << agent_log();
    // Read again after the wait, so it may hold more than three samples; the loop checks them all.
    const auto got = metrics_puts(router);
    // Compared as a whole vector, so a missing, extra or reordered member fails; boost::json
    // objects keep the order of the parsed text.
    const std::vector<std::string> keys{"timestamp",         "cpu_usage",           "ram_usage",
                                        "ram_headroom_gb",   "storage_available_gb", "temperature_celsius",
                                        "gpu_usage",         "battery_percent",     "power",
                                        "tokens_per_second", "ttft_ms",             "serving_model",
                                        "serving_pipeline_id", "serving_endpoint",  "routing",
                                        "setup_attempt_id",  "consent_generation"};
    // Starting from zero, each suffix must be strictly greater than the last, so two samples on
    // one key fail.
    std::uint64_t last_suffix = 0;
    for (const auto& p : got) {
        const std::uint64_t suffix = std::stoull(p.key.substr(kMetricsPrefix.size()));
        EXPECT_GT(suffix, last_suffix) << p.key;
        last_suffix = suffix;
        const bjson::object sample = bjson::parse(p.payload).as_object();
        std::vector<std::string> written;
        for (const auto& member : sample) written.emplace_back(member.key());
        EXPECT_EQ(written, keys) << p.payload;
        EXPECT_TRUE(sample.at("routing").is_null()) << p.payload;
        // to_number takes an integer or a floating-point value, so 0 and 0.0 both pass.
        EXPECT_EQ(sample.at("tokens_per_second").to_number<double>(), 0.0) << p.payload;
        EXPECT_EQ(sample.at("ttft_ms").to_number<double>(), -1.0) << p.payload;
        EXPECT_TRUE(sample.at("serving_endpoint").is_null()) << p.payload;
    }
    // One a tick, not a burst: three samples span two periods.
    const auto first = std::stoull(got[0].key.substr(kMetricsPrefix.size()));
    const auto third = std::stoull(got[2].key.substr(kMetricsPrefix.size()));
    // The suffixes count nanoseconds: two one-second periods are 2,000,000,000, and the bound
    // leaves half a second for uneven ticks.
    EXPECT_GE(third - first, 1'500'000'000ull);
}

TEST_F(TelemetryRun, NotEnrolledNothingIsPutAndTheStatusStillShowsTheAdvertisedAddress) {
    ZenohRouter router(login_router());
    // Must come before start_agent, which launches the process with these variables.
    extra_env.emplace_back("TARNWICK_SERVE_ADVERTISE", "192.0.2.7");
    save_desired(true);
    agent = start_agent();
    const std::string want = "\"lan_api\":\"http://192.0.2.7:" + std::to_string(serve_port) + "/v1\"";
    // Keeps the latest answer, so a timeout shows what the status held instead.
    std::string last;
    EXPECT_TRUE(strell_test_support::eventually([&] {
        auto s = ask(socket(), "\"Status\"\n");
        if (s) last = *s;
        return s && s->find(want) != std::string::npos;
    }, 30s, kPollEvery)) << last << "\n" << agent_log();
    // Covers every key, not just the metrics prefix.
    EXPECT_TRUE(router.puts().empty());
}

// A headless agent keeps no analytics, whatever Control enabled.
TEST_F(TelemetryRun, HeadlessDropsAppChangesAndSendsNoAnalytics) {
    ZenohRouter router(login_router());
    enrol(root, router.endpoint("tcp"));
    // Analytics is switched on here so that the setting itself can't explain why nothing is sent.
    save_desired(false, /*analytics=*/true);
    agent = start_agent();
    ASSERT_TRUE(wait_for_status(kAgentStart)) << agent_log();
    const auto reply = ask(socket(), R"({"AppChanges":[{"at":1700000000,"change_id":"c1","app":"codex",)"
                                     R"("action":"connect","initiated_from":"desktop","step":"requested"}]})"
                                     "\n");
    ASSERT_TRUE(reply);
    // The request is still answered with Ok, so the drop shows only in the checks below.
    EXPECT_EQ(*reply, "\"Ok\"\n");
    // Two more ticks after the request, each of which would have sent it.
    const std::size_t before = metrics_puts(router).size();
    ASSERT_TRUE(strell_test_support::eventually([&] { return metrics_puts(router).size() >= before + 2; }, 60s,
                                                kPollEvery))
        << agent_log();
    EXPECT_TRUE(payloads_on(router, "vexel/devices/d1/analytics").empty());
    // The stored file is checked too, since a change could be kept without being sent.
    EXPECT_EQ(slurp(strell_core::paths::analytics_file(root)).find("codex"), std::string::npos);
}

}  // namespace
