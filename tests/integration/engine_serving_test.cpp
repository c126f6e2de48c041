// What the gateway and the language-model engine serve as the real run's
// models come and go: the gateway's model list, its readiness and the
// contexts it holds requests to follow the running engine, a model that
// finishes downloading while llama-swap runs joins its configuration, a
// model whose port another program took gets a free one, and so does the
// engine, with the gateway's route to it following. A registration as another device ends what the previous
// one had running.

#include "core/engines/llm/engine.hpp"
#include "core/platform/network.hpp"
#include "core/settings/facts.hpp"
#include "core/settings/paths.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/session.hpp"
#include "tests/integration/engine_harness.hpp"
#include "tests/support/port_holder.hpp"

namespace agent_harness {
namespace {

using strell_test_support::Gate;
using strell_test_support::GatewayClient;
using strell_test_support::HttpStandIn;
using strell_test_support::PortHolder;
using strell_test_support::StandInReply;

class EngineServing : public EngineRun {
protected:
    fs::path out = dir / "agent.out";

    std::string swap_config() const { return slurp(root / "engines" / "llm" / "swap_config.json"); }
    std::size_t engine_starts() const { return log_count("starting sidecar"); }
    // The port swap_config.json gives the model, or 0.
    std::uint16_t config_port(const std::string& alias) const {
        const auto ports = strell_core::engines::llm::swap_config_models(root);
        auto it = ports.find(alias);
        return it == ports.end() ? 0 : it->second;
    }
    std::optional<strell_test_support::HttpReply> get(const std::string& target) {
        GatewayClient c(serve_port);
        return c.request("GET", target);
    }
    std::string models_body() {
        auto models = get("/v1/models");
        return models ? models->body : std::string("(no reply)");
    }
    // The engine counts as started once llama-swap's start-up probe window
    // has passed, answering or not; a sanitized stand-in on a loaded machine
    // can take longer to listen, and a load is asked once.
    bool engine_listens() {
        return eventually([&] { return slurp(root / "logs" / "llm.log").find("listening on") != std::string::npos; },
                          60s);
    }
    // Enrolled as dev-1 with `control` as Control, m and n set to serve and
    // only m on disk: n's interrupted download starts again and its file
    // waits for `arrive`.
    strell_core::state::Session enrol_with_n_held(HttpStandIn& control, const Gate& arrive) {
        control.on("GET", "/agent/*", StandInReply::json(R"({"models":[]})"));
        control.on("GET", "/models/n.gguf/*", StandInReply::status(200).length(5).wait(arrive).send("model"));
        fs::create_directories(root / "state");
        strell_core::state::Session session;
        session.identity = {"dev-1", "device-key", control.base_url(), std::string("Desk"), std::nullopt};
        session.transport.kind = "zenoh";
        EXPECT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(root), session));
        desire_models({{"m", true}, {"n", true}});
        fs::remove(root / "models" / "n.gguf");
        return session;
    }
    void start_agent() {
        publish_stand_ins();
        use_stand_in_engine();
        agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
        ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out) << agent_log();
    }
};

TEST_F(EngineServing, TheGatewayListsWhatTheEngineServesAndIsReadyOnlyThen) {
    desire_served_model();
    // A small context, which the gateway learns from the engine's plan.
    strell_core::state::ModelSettings small;
    small.context = 1024;
    ASSERT_TRUE(strell_core::state::store_model_settings(root, "m", small));
    start_agent();
    const std::string listed =
        R"({"object":"list","data":[{"id":"m","object":"model","created":0,"owned_by":"tarnwick","name":"m"}]})";
    ASSERT_TRUE(eventually([&] { return models_body() == listed; }, 30s)) << models_body();
    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status":"ok"})");
    GatewayClient chat(serve_port);
    const std::string too_long =
        R"({"model":"m","messages":[{"role":"user","content":")" + std::string(6000, 'w') + R"("}]})";
    auto refused = chat.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, too_long);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("exceed_context_size_error"), std::string::npos) << refused->body;

    const auto stopped = ask(socket(), R"({"SetServing":{"pipeline_id":"m","serve":false}})" "\n");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->find("Err"), std::string::npos) << *stopped;
    EXPECT_TRUE(eventually([&] { return models_body() == R"({"object":"list","data":[]})"; }, 30s)) << models_body();
    health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
}

TEST_F(EngineServing, AModelDownloadedWhileTheEngineRunsJoinsItsConfiguration) {
    // Enrolled, so that the second model's interrupted download starts again
    // from Control; it waits until the first model serves.
    HttpStandIn control;
    Gate arrive;
    enrol_with_n_held(control, arrive);
    start_agent();
    ASSERT_EQ(engine_starts(), 1u) << agent_log();
    EXPECT_EQ(swap_config().find("n.gguf"), std::string::npos) << swap_config();

    arrive.open();
    ASSERT_TRUE(eventually([&] { return swap_config().find("n.gguf") != std::string::npos; }, 60s))
        << agent_log();
    EXPECT_NE(swap_config().find("m.gguf"), std::string::npos) << swap_config();
    auto serves_both = [&] {
        auto llm = llm_status(root);
        return running(llm) && llm->at("models") == bjson::array({"m", "n"});
    };
    // The status may show the old run's models until the new one starts.
    ASSERT_TRUE(eventually([&] { return engine_starts() >= 2 && serves_both(); }, 60s)) << agent_log();
    EXPECT_EQ(engine_starts(), 2u) << agent_log();
}

// Set-up registers this computer as another device while the agent runs:
// the Reload that follows ends what the previous device had here, its
// engine and its download, also while the new device's Control can't be
// reached (no session opens to hand the engines the emptied state).
TEST_F(EngineServing, ARegistrationAsAnotherDeviceEndsThePreviousDevicesEngineAndDownloads) {
    HttpStandIn control;
    Gate arrive;
    strell_core::state::Session session = enrol_with_n_held(control, arrive);
    start_agent();
    const fs::path swap = root / "engines" / "llm" / "llama-swap";
    auto asked_for_n = [&] {
        for (const auto& r : control.requests())
            if (r.path.find("/models/n.gguf/") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(eventually(asked_for_n, 60s)) << agent_log();

    session.identity.device_id = "dev-2";
    ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(root), session));
    EXPECT_EQ(ask(socket(), "\"Reload\"\n"), std::optional<std::string>("\"Ok\"\n"));
    // The previous device's file, though it could come once the Reload is
    // taken in, is not fetched.
    ASSERT_TRUE(log_shows("registered as a new device")) << agent_log();
    arrive.open();
    EXPECT_TRUE(eventually([&] { return processes_of(swap).empty() && !running(llm_status(root)); }, 60s))
        << agent_log();
    EXPECT_EQ(slurp(root / "state" / "desired.json").find("gguf"), std::string::npos);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(root / "models" / "n.gguf")) << agent_log();
}

TEST_F(EngineServing, AModelWhosePortAnotherProgramTookMovesToAFreeOneOnce) {
    desire_served_model();
    start_agent();
    const std::uint16_t first = config_port("m");
    ASSERT_NE(first, 0) << swap_config();

    ASSERT_TRUE(engine_listens()) << agent_log();
    // Another program takes the port before the model's server starts: the
    // model's first load fails to bind it.
    PortHolder other(first);
    const auto loaded = ask(socket(), R"({"LoadModel":{"pipeline_id":"m"}})" "\n");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(eventually([&] { return config_port("m") != 0 && config_port("m") != first; }, 60s))
        << swap_config() << agent_log();
    // The engine starts again, once.
    ASSERT_TRUE(eventually([&] { return engine_starts() >= 2 && running(llm_status(root)); }, 60s)) << agent_log();
    EXPECT_EQ(engine_starts(), 2u) << agent_log();
    const std::string log = agent_log();
    EXPECT_EQ(log.find("starting the model engine again on free ports"),
              log.rfind("starting the model engine again on free ports"))
        << log;
}

// The engine's port unpinned is the configured one; while another program
// holds it, llama-swap runs on a free port and the gateway's route to the
// engine follows it there: a chat is answered.
TEST_F(EngineServing, AChatIsAnsweredWhileAnotherProgramHoldsTheEnginesConfiguredPort) {
    desire_served_model();
    publish_stand_ins();
    use_stand_in_engine();
    std::erase_if(extra_env, [](const auto& v) { return v.first == "TARNWICK_LLM_BACKEND_PORT"; });
    // Held by this test, unless another program on this computer holds it already.
    const std::uint16_t configured = strell_core::facts::kDefaultLlmBackendPort;
    std::optional<PortHolder> other;
    if (strell_core::platform::bind_loopback_once(configured)) other.emplace(configured);
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
    ASSERT_TRUE(eventually([&] { return running(llm_status(root)); }, 120s)) << slurp(out) << agent_log();
    if (other)
        EXPECT_NE(agent_log().find("another program is using the model engine's port"), std::string::npos)
            << agent_log();

    const std::string body = R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hello there"}]})";
    std::optional<strell_test_support::HttpReply> reply;
    ASSERT_TRUE(eventually(
        [&] {
            reply = GatewayClient(serve_port).request("POST", "/v1/chat/completions",
                                                      {{"Content-Type", "application/json"}}, body);
            return reply && reply->status == 200;
        },
        30s))
        << (reply ? std::to_string(reply->status) + " " + reply->body : "(no reply)") << agent_log();
    EXPECT_NE(reply->body.find("stand-in reply from m to: hello there"), std::string::npos) << reply->body;
}

// A kill of the agent leaves llama-swap and the model's server running. The
// next start ends them before it chooses ports, so no port is found taken,
// and the model's state is what the new engine says.
TEST_F(EngineServing, AStartAfterAKillEndsTheEnginesItLeftBeforeChoosingPorts) {
    desire_served_model();
    start_agent();
    const std::uint16_t model_port = config_port("m");
    ASSERT_NE(model_port, 0) << swap_config();
    const fs::path swap = root / "engines" / "llm" / "llama-swap";
    const fs::path server = root / "engines" / "llm" / "llama" / "llama-server";
    ASSERT_TRUE(engine_listens()) << agent_log();
    ASSERT_TRUE(ask(socket(), R"({"LoadModel":{"pipeline_id":"m"}})" "\n"));
    ASSERT_TRUE(eventually([&] { return processes_of(server).size() == 1; }, 60s)) << agent_log();

    ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
    (void)wait_exit(*agent, 10s);
    agent.reset();
    const auto left_swap = processes_of(swap);
    const auto left_server = processes_of(server);
    ASSERT_EQ(left_swap.size(), 1u);
    ASSERT_EQ(left_server.size(), 1u);

    const std::size_t first_run = agent_log().size();
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/true);
    auto served_again = [&] { return agent_log().find("serving m on port", first_run) != std::string::npos; };
    ASSERT_TRUE(eventually(served_again, 120s)) << agent_log();
    const std::string log = agent_log().substr(first_run);
    EXPECT_NE(log.find("ended engine processes an earlier llama-swap or Strell left running"), std::string::npos) << log;
    // Neither llama-swap's port nor the model's is held by what the kill
    // left. (The model's port may still move to the next one: connections
    // the old server closed can hold its port for a while in the kernel.)
    EXPECT_EQ(log.find("another program"), std::string::npos) << log;
    EXPECT_NE(config_port("m"), 0) << swap_config();
    auto now_swap = processes_of(swap);
    ASSERT_EQ(now_swap.size(), 1u);
    EXPECT_NE(now_swap[0], left_swap[0]);
    EXPECT_TRUE(eventually([&] { return processes_of(server).empty(); }, 10s));
    EXPECT_TRUE(eventually([&] { return first_model_member(root, "state") == bjson::value("idle"); }, 30s))
        << slurp(root / "state" / "status.json");
}

}  // namespace
}  // namespace agent_harness
