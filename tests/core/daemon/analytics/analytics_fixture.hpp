#pragma once
// The agent's analytics pieces for the analytics steps to work on: a scratch
// data root, a session, the desired state, the open set-up attempt, both
// queues and a manual clock, lent to the steps as one AnalyticsScope.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/daemon/analytics/analytics.hpp"
#include "core/daemon/analytics/setup_tracking.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/scoped_env.hpp"

namespace analytics_fixture {

namespace sc = strell_core;

class AnalyticsSteps : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp{"analytics-steps"};
    std::filesystem::path root = tmp.path();
    sc::telemetry::AnalyticsState state;
    std::optional<sc::state::SetupAttempt> attempt;
    sc::serve::GatewayAnalytics queue;
    sc::state::DesiredState desired;
    std::optional<sc::state::Session> session;
    bool removed = false;
    bool headless = false;
    sc::runtime::ManualClock clock;

    AnalyticsSteps() {
        enrol("d1");
        consent(3);
    }

    void enrol(std::string device) {
        sc::state::Session s;
        s.identity.device_id = std::move(device);
        session = std::move(s);
    }
    void consent(std::optional<std::uint64_t> generation) {
        desired.analytics_enabled = generation.has_value();
        desired.analytics_generation = generation;
    }

    sc::daemon::AnalyticsScope scope() {
        return sc::daemon::AnalyticsScope{state, attempt, queue, desired, session, removed, headless, root, &clock};
    }

    // The persisted queue's event names, in order.
    std::vector<std::string> queued() const {
        std::vector<std::string> names;
        for (const auto& e : state.queue) names.push_back(e.event);
        return names;
    }
    sc::telemetry::AnalyticsState saved() const { return sc::telemetry::load_unsent_analytics(root, clock.system_now()); }
};

}  // namespace analytics_fixture
