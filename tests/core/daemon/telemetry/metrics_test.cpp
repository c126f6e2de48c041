/*
 * Checks how one telemetry sample becomes two outputs: a map of named signals, which drops absent
 * readings, and a JSON object, which writes most absent values as null or as their -1 or 0
 * defaults. It also checks that inference figures fall back to the same empty values once their
 * stamps are too old. The sample tests start from `device_only` and add the readings they are
 * about.
 */
#include "core/daemon/telemetry/metrics.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "tests/core/routing/fixture.hpp"

namespace {

using namespace routing_test;
namespace dm = strell_core::daemon;
namespace status = strell_core::daemon::status;

// Fields not set here keep their defaults, which the tests rely on to stand for absent readings.
// These numbers are exact in binary, so a float widened to double still equals the literal it is
// compared with.
dm::MetricsSample device_only() {
    dm::MetricsSample s;
    s.timestamp = 1700000000.5;
    s.cpu_usage = 12.5f;
    s.ram_usage = 40.0f;
    s.ram_headroom_gb = 7.25;
    return s;
}

TEST(MetricMap, HoldsOnlyTheReadingsThatAreThere) {
    dm::MetricsSample bare = device_only();  // temperature, GPU, disk -1 and no power source
    EXPECT_EQ(dm::metric_map(bare), signals({{"device.cpu_pct", 12.5}, {"device.ram_headroom_gb", 7.25}}));

    dm::MetricsSample full = bare;
    // A temperature or `ttft_ms` of 0 is a reading and stays in the map, while a token rate of 0
    // counts as absent further down. `ram_usage` is 40 here yet yields no signal.
    full.temperature_celsius = 0;
    full.storage_available_gb = 120.5;
    full.gpu_usage = 99;
    full.power = "battery";
    full.tokens_per_second = 33.5f;
    full.ttft_ms = 0;
    EXPECT_EQ(dm::metric_map(full), signals({{"device.cpu_pct", 12.5},
                                             {"device.ram_headroom_gb", 7.25},
                                             {"device.temp_c", 0.0},
                                             {"device.disk_free_gb", 120.5},
                                             {"device.gpu_pct", 99.0},
                                             {"device.power", std::string("battery")},
                                             {"llm.tok_s", 33.5},
                                             {"llm.ttft_ms", 0.0}}));

    dm::MetricsSample odd = bare;
    odd.tokens_per_second = 0;  // not above 0
    odd.temperature_celsius = std::numeric_limits<float>::quiet_NaN();
    odd.cpu_usage = std::numeric_limits<float>::quiet_NaN();  // always present, whatever its value
    auto m = dm::metric_map(odd);
    EXPECT_FALSE(m.count("llm.tok_s"));
    EXPECT_FALSE(m.count("device.temp_c"));
    ASSERT_TRUE(m.count("device.cpu_pct"));
    // NaN is unequal to itself, so comparing whole maps as above would fail even on the right
    // result.
    EXPECT_TRUE(std::isnan(std::get<double>(m.at("device.cpu_pct"))));
}

TEST(MetricsSample, WritesEveryKeyInOrderWithNullsAndLeavesOutNoRefusal) {
    dm::MetricsSample s = device_only();
    s.cpu_usage = std::numeric_limits<float>::infinity();
    // Widened to double, 0.1f is about 0.10000000149, so the expected 0.1 needs the float written
    // with its own shortest digits.
    s.ram_usage = 0.1f;
    std::string out = "prefix:";
    // The writer appends to `out`: the prefix has to survive, and the second half clears the
    // string before reusing it.
    dm::write_metrics_sample(s, out);
    EXPECT_EQ(out,
              "prefix:{\"timestamp\":1700000000.5,\"cpu_usage\":null,\"ram_usage\":0.1,\"ram_headroom_gb\":7.25,"
              "\"storage_available_gb\":-1.0,\"temperature_celsius\":-1.0,\"gpu_usage\":-1.0,\"battery_percent\":-1.0,"
              "\"power\":null,\"tokens_per_second\":0.0,\"ttft_ms\":-1.0,\"serving_model\":null,"
              "\"serving_pipeline_id\":null,\"serving_endpoint\":null,\"routing\":null,\"setup_attempt_id\":null,"
              "\"consent_generation\":null}");

    s.routing_refused = st::RoutingRefusal{std::nullopt, "invalid routing_policy: x"};
    // The two empty lists at the end are left out of the JSON, while the unset `tripping` is
    // written as null.
    s.routing = status::RoutingStatusReport{"pol", "r1", false, "hot", std::nullopt, "local", {}, {}};
    s.consent_generation = 3;
    s.setup_attempt_id = "a1";
    out.clear();
    dm::write_metrics_sample(s, out);
    EXPECT_NE(out.find("\"routing\":{\"policy_id\":\"pol\",\"revision\":\"r1\",\"override_active\":false,"
                       "\"active_rule_id\":\"hot\",\"tripping\":null,\"last_placement\":\"local\"},"
                       "\"routing_refused\":{\"revision\":null,\"reason\":\"invalid routing_policy: x\"},"
                       "\"setup_attempt_id\":\"a1\",\"consent_generation\":3}"),
              std::string::npos)
        << out;
}

TEST(InferenceFigures, FreshForUnderThirtyWholeSeconds) {
    const rt::SteadyTime now = t0();
    dm::RecentInference recent;
    recent.tokens_per_second = 20;
    recent.ttft_ms = 150;
    recent.serving_model = "m";
    recent.serving_pipeline_id = "p";

    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        bool fresh;
    };
    // The limit is exclusive: 29900 ms is still fresh, 30000 ms is not. A stamp 5 s ahead of `now`
    // counts as fresh, so a negative age must not be taken for a huge one.
    for (const Case& c : std::vector<Case>{{"29.9 s", 29900ms, true},
                                           {"exactly 30 s", 30000ms, false},
                                           {"an hour", 3600000ms, false},
                                           {"ahead of now", -5000ms, true}}) {
        SCOPED_TRACE(c.name);
        recent.tokens_at = recent.ttft_at = recent.serving_at = now - c.age;
        const dm::InferenceFigures want =
            c.fresh ? dm::InferenceFigures{20, 150, "m", "p"} : dm::InferenceFigures{0, -1, std::nullopt, std::nullopt};
        EXPECT_EQ(dm::fresh_inference_figures(recent, now), want);
    }

    // A fresh stamp does not make up for a missing value: the figure is still -1.
    recent.ttft_ms.reset();
    recent.tokens_at = recent.ttft_at = recent.serving_at = now;
    EXPECT_EQ(dm::fresh_inference_figures(recent, now).ttft_ms, -1);
}

}  // namespace
