// The real agent restarting a download that its previous run left undone,
// against a fake Control on loopback: the transfer, its progress on the pipe,
// the installed model, and the guard that holds restarts back in a crash loop.

#include "tests/integration/agent_harness.hpp"

#include <algorithm>

#include "core/settings/paths.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/patience.hpp"

namespace {

using namespace agent_harness;
namespace state = strell_core::state;
using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

class InterruptedDownload : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    HttpStandIn control;
    fs::path model = root / "models" / "m.gguf";

    void SetUp() override {
        AgentRun::SetUp();
        // With no control session open, the agent asks whether Control still knows it.
        control.on("GET", "/agent/*", StandInReply::json(R"({"models":[]})"));
        fs::create_directories(root / "state");
        state::Session session;
        session.identity = {"dev 1", "device-key", control.base_url(), std::string("Desk"), std::nullopt};
        session.transport.kind = "zenoh";
        ASSERT_TRUE(state::save_session(strell_core::paths::session_file(root), session));
        state::DesiredState desired;
        state::LanguageModel lm;
        lm.pipeline_id = "chat";
        lm.model_name = "m.gguf";
        desired.pipelines.push_back(state::PipelineEntry{lm});
        ASSERT_TRUE(state::save_desired_state(desired, root));
    }

    // Control's calls other than that question.
    std::vector<strell_test_support::StandInRequest> downloads_asked() const {
        std::vector<strell_test_support::StandInRequest> out;
        for (auto& r : control.requests())
            if (r.path.rfind("/agent/", 0) != 0) out.push_back(r);
        return out;
    }

    platform::Child run_agent() { return start({"--root", root.string(), "run"}, out, /*supervised=*/true); }

    // Polls the pipe's Status until `holds` accepts it; the last reply.
    template <class F>
    std::string status_until(F holds, std::chrono::seconds limit = 30s) {
        std::string last;
        const strell_test_support::Deadline deadline(limit);
        while (!deadline.passed()) {
            if (auto r = ask(socket(), "\"Status\"\n")) {
                last = *r;
                if (holds(last)) break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    void shut_down() {
        EXPECT_EQ(ask(socket(), "\"Shutdown\"\n"), std::optional<std::string>("\"Ok\"\n"));
        EXPECT_EQ(wait_exit(*agent, 20s), std::optional<int>(0)) << slurp(out);
        agent.reset();
    }
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(InterruptedDownload, RestartsFromTheStartShowsItsProgressAndEndsInstalled) {
    // Eight pieces of 100 kB over three seconds (the rate is measured over a
    // second at least, even when a busy loop takes them in bursts), then the
    // rest once the test has seen the rate.
    const std::string piece(100'000, 'm');
    Gate rest;
    StandInReply reply = StandInReply::status(200).length(1'000'000);
    for (int i = 0; i < 8; ++i) reply.send(piece).delay(400ms);
    reply.wait(rest);
    for (int i = 0; i < 2; ++i) reply.send(piece);
    control.on("GET", "/models/*", reply);
    // What the cut-short run left: a partial file and a file of the wrong length.
    strell_test_support::write_text(root / "models" / "m.gguf.part", "stale partial bytes");
    strell_test_support::write_text(model, "short");
    strell_test_support::write_text(root / "models" / "m.gguf.size", "1000000");

    agent = run_agent();
    const std::string during = status_until([](const std::string& s) { return has(s, "\"eta_secs\":"); });
    EXPECT_TRUE(has(during, "\"stage\":\"downloading\",\"pct\":")) << during;
    EXPECT_TRUE(has(during, "\"bytes_per_sec\":")) << during;
    EXPECT_TRUE(has(during, "\"eta_secs\":")) << during;
    EXPECT_TRUE(has(during, "\"installed\":false")) << during;
    rest.open();
    const std::string after = status_until([](const std::string& s) { return has(s, "\"installed\":true"); });
    EXPECT_TRUE(has(after, "\"installed\":true")) << after;
    EXPECT_FALSE(has(after, "\"progress\":{")) << after;

    ASSERT_EQ(downloads_asked().size(), 1u);
    const auto all_asked = downloads_asked();
    const auto& asked = all_asked[0];
    EXPECT_EQ(asked.path, "/models/m.gguf/download/dev%201/agent");
    EXPECT_EQ(*asked.header("authorization"), "Bearer device-key");
    EXPECT_EQ(asked.header("range"), nullptr);
    EXPECT_EQ(slurp(model), std::string(1'000'000, 'm'));
    EXPECT_FALSE(fs::exists(root / "models" / "m.gguf.part"));
    EXPECT_TRUE(log_shows("restarting interrupted download: m.gguf")) << agent_log();
    EXPECT_TRUE(log_shows("downloading m.gguf: 100%")) << agent_log();
    EXPECT_TRUE(log_shows("model installed: m.gguf")) << agent_log();
    shut_down();
    // A quit before: nothing was counted.
    EXPECT_FALSE(fs::exists(root / "state" / "downloads-resumed"));
}

// A registration of another device takes the previous one's deployments
// away: its download stops where it stands, and its model never lands.
TEST_F(InterruptedDownload, StopsWhenTheDeviceIsRegisteredAnew) {
    Gate rest;
    StandInReply reply = StandInReply::status(200).length(1'000'000);
    reply.send(std::string(100'000, 'm')).wait(rest).send(std::string(900'000, 'm'));
    control.on("GET", "/models/*", reply);
    strell_test_support::write_text(root / "models" / "m.gguf.part", "stale partial bytes");
    strell_test_support::write_text(root / "models" / "m.gguf.size", "1000000");

    agent = run_agent();
    const std::string during = status_until([](const std::string& s) { return has(s, "\"stage\":\"downloading\""); });
    ASSERT_TRUE(has(during, "\"phase\":\"deploying\"")) << during;
    auto session = state::load_session(root);
    ASSERT_TRUE(session && *session);
    (*session)->identity.device_id = "dev 2";
    ASSERT_TRUE(state::save_session(strell_core::paths::session_file(root), **session));
    EXPECT_EQ(ask(socket(), "\"Reload\"\n"), std::optional<std::string>("\"Ok\"\n"));

    const std::string after = status_until([](const std::string& s) {
        return has(s, "\"device_id\":\"dev 2\"") && !has(s, "\"phase\":\"deploying\"");
    });
    EXPECT_TRUE(has(after, "\"models\":[]")) << after;
    EXPECT_FALSE(has(after, "\"phase\":\"deploying\"")) << after;
    rest.open();
    EXPECT_FALSE(strell_test_support::eventually([&] { return fs::exists(model); }, 3s)) << agent_log();
    EXPECT_EQ(downloads_asked().size(), 1u);
    shut_down();
}

TEST_F(InterruptedDownload, RestartsAfterCrashesAreCountedAndTheFourthIsHeldBack) {
    control.on("GET", "/models/*", StandInReply::json(R"({"detail":"not now"})", 503));
    const std::uint64_t now = strell_core::runtime::unix_seconds_now();
    const fs::path counted = root / "state" / "downloads-resumed";
    strell_test_support::write_text(counted, std::to_string(now - 30) + "\n" + std::to_string(now - 20));

    // A crash before: this restart is the third in the window.
    strell_test_support::write_text(root / "state" / "running", "");
    agent = run_agent();
    const std::string failed = status_until([](const std::string& s) { return has(s, "\"download_error\":\"not now\""); });
    EXPECT_TRUE(has(failed, "\"download_error\":\"not now\"")) << failed;
    shut_down();
    const std::string lines = slurp(counted);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_EQ(downloads_asked().size(), 1u);

    // Another crash: three recent restarts hold the fourth back.
    strell_test_support::write_text(root / "state" / "running", "");
    agent = run_agent();
    const std::string held = status_until([](const std::string& s) { return has(s, "\"retry_at\":"); });
    EXPECT_TRUE(has(held, "\"retry_at\":")) << held;
    EXPECT_TRUE(log_shows("interrupted downloads held back after repeated crashes; restarting them later"))
        << agent_log();
    shut_down();
    EXPECT_EQ(slurp(counted), lines);
    EXPECT_EQ(downloads_asked().size(), 1u);
}

}  // namespace
