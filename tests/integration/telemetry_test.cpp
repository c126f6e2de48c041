// The real agent's telemetry step: the status it rebuilds every tick carries
// the address this device advertises to its peers, enrolled or not.

#include "tests/integration/agent_harness.hpp"

#include "core/paths.hpp"
#include "core/state/desired.hpp"

namespace {

using namespace agent_harness;
namespace state = strell_core::state;

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class TelemetryRun : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    platform::Child start_agent() { return start({"--root", root.string(), "run"}, out, /*supervised=*/true); }
    std::string agent_log() const { return slurp(root / "logs" / "agent.log"); }

    void save_desired(bool peer_serving) {
        state::DesiredState desired;
        desired.telemetry_interval_secs = 1;
        desired.peer_serving_enabled = peer_serving;
        ASSERT_TRUE(state::save_desired_state(desired, root));
    }
};

TEST_F(TelemetryRun, NotEnrolledTheStatusStillShowsTheAdvertisedAddress) {
    extra_env.emplace_back("TARNWICK_SERVE_ADVERTISE", "192.0.2.7");
    save_desired(true);
    agent = start_agent();
    const std::string want = "\"lan_api\":\"http://192.0.2.7:" + std::to_string(serve_port) + "/v1\"";
    std::string last;
    EXPECT_TRUE(eventually([&] {
        auto s = ask(socket(), "\"Status\"\n");
        if (s) last = *s;
        return s && s->find(want) != std::string::npos;
    }, 30s)) << last << "\n" << agent_log();
}

}  // namespace
