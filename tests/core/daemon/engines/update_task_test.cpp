// The engine worker's updater: requests run one at a time, each with a check
// of its own, and a request's queue permit stays taken until its outcome has
// been handed to the main loop.

#include <gtest/gtest.h>

#include "core/daemon/engines/reconciler.hpp"
#include "tests/core/daemon/engines/engine_worker_fixture.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::daemon {
namespace {

using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;

struct Updater : strell_test_support::EngineWorkerBench {
    HttpStandIn control;
    std::vector<Gate> gates{Gate(), Gate()};
    std::atomic<std::size_t> checks{0};
    ScopedEnv check{"TARNWICK_VERSION_CHECK_URL", control.base_url() + "/latest"};

    void SetUp() override {
        control.on("GET", "/latest", [this](const strell_test_support::StandInRequest&) {
            const std::size_t n = ++checks;
            const std::string body = R"({"latest_version":"2.5.3"})";
            // The head goes at once; the body only once the test opens the gate.
            return StandInReply::status(200)
                .header("Content-Type", "application/json")
                .length(body.size())
                .wait(gates[std::min<std::size_t>(n, 2) - 1])
                .send(body);
        });
        updater_pool = &rt.blocking();
        start();
    }
    engine_change::AgentUpdate request() {
        return {std::nullopt, std::make_shared<const control::ControlClient>(control::control_client_new(std::nullopt)),
                true};
    }
    std::size_t outcomes_taken = 0;
    // Update outcomes among what the worker has sent so far.
    std::size_t drain_updates() {
        while (auto o = worker->outcomes.try_recv())
            outcomes_taken += std::holds_alternative<job_outcome::UpdateOutcome>(*o);
        return outcomes_taken;
    }
};

TEST_F(Updater, RequestsRunOneAfterAnotherAndHoldTheirPermitsUntilHandedOver) {
    ASSERT_EQ(send(request()), EngineSend::sent);
    ASSERT_EQ(send(request()), EngineSend::sent);
    ASSERT_TRUE(control.wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(control.requests().size(), 1u) << "the second waits for the first";
    EXPECT_EQ(worker->handle.permits.available(), kEngineChangePermits - 2);

    gates[0].open();
    ASSERT_TRUE(control.wait_for_requests(2));
    // The second check began after the first outcome went to the loop.
    EXPECT_EQ(drain_updates(), 1u);
    EXPECT_TRUE(eventually([&] { return worker->handle.permits.available() == kEngineChangePermits - 1; }));

    gates[1].open();
    EXPECT_TRUE(eventually([&] { return drain_updates() == 2; }));
    EXPECT_TRUE(eventually([&] { return worker->handle.permits.available() == kEngineChangePermits; }));
}

}  // namespace
}  // namespace strell_core::daemon
