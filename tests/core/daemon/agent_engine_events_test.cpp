// The engine's word on its models as the agent run takes it: load states,
// tool support and load times, load failures and the restarts they call for.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <algorithm>
#include <thread>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/events.hpp"
#include "core/platform/os.hpp"
#include "tests/core/daemon/engines/engine_worker_fixture.hpp"

namespace agent_loop {
namespace {

namespace sev = strell_core::engines::llm::swap_event;
using strell_core::engines::llm::SwapModelState;

// The worker drives a fake language-model engine; the test feeds the events
// its watcher would send on the channel the engine was given.
struct EngineEvents : AgentLoop {
    std::mutex mu;
    std::optional<strell_core::engines::llm::EngineEventSender> events;
    std::shared_ptr<strell_test_support::FakeEngineState> llm = std::make_shared<strell_test_support::FakeEngineState>();

    EngineEvents() {
        settings.housekeeping_period = 20ms;
        settings.engines.make_llm = [this](strell_core::engines::llm::LlmEngineContext ctx) {
            std::lock_guard lk(mu);
            events.emplace(std::move(ctx.events));
            return std::make_unique<strell_test_support::FakeEngine>("llm", "language_model", llm);
        };
    }

    // m1 installed and served as "qwen".
    void serve_m1() {
        state::DesiredState desired;
        auto m1 = language_model("m1");
        std::get<state::LanguageModel>(m1.pipeline).serving = state::Serving{"qwen", {}};
        desired.pipelines.push_back(m1);
        ASSERT_TRUE(state::save_desired_state(desired, root));
        fs::create_directories(root / "models");
        strell_test_support::write_text(root / "models" / "m1.gguf", "gguf");
        strell_test_support::write_text(root / "models" / "m1.gguf.size", "4");
    }
    void feed(strell_core::engines::llm::SwapEvent e) { EXPECT_TRUE(rt.block_on(events->send(std::move(e)))); }
    bool m1_is(daemon::status::LoadState state) {
        return eventually(
            [&](const daemon::status::StatusSnapshot& s) { return !s.models.empty() && s.models[0].state == state; },
            20s);
    }
    // Every stop before the run's own at shutdown is a restart.
    std::size_t restart_count() { return llm->read(&strell_test_support::FakeEngineState::stops); }
    std::vector<std::vector<std::string>> engine_runs() { return llm->read(&strell_test_support::FakeEngineState::runs); }

    // The model engine's build with the stand-in llama-server, which lists
    // one GPU and counts its listings.
    fs::path install_llama_server() {
        const fs::path build = root / "engines" / "llm" / "llama";
        fs::create_directories(build);
        fs::create_symlink(fs::path(STRELL_SUPPORT_PROGRAMS_DIR) / "strell_llama_server", build / "llama-server");
        strell_test_support::write_text(build / "list-devices.out", "  CUDA0: Test GPU (8192 MiB, 6000 MiB free)\n");
        return build;
    }
    static std::size_t listings(const fs::path& build) {
        const std::string runs = strell_test_support::read_text(build / "list-devices.runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

TEST_F(EngineEvents, AServedModelGoesFromStartingThroughLoadedToIdleAndItsLoadTimeIsKept) {
    using daemon::status::LoadState;
    serve_m1();
    start();
    ASSERT_TRUE(m1_is(LoadState::Idle)) << "the engine runs with the model";
    ASSERT_TRUE(events);
    feed(sev::ModelStates{{{"qwen", SwapModelState::Starting}}});
    ASSERT_TRUE(m1_is(LoadState::Loading));
    feed(sev::ModelStates{{{"qwen", SwapModelState::Ready}}});
    feed(sev::ToolSupport{"qwen", true});
    ASSERT_TRUE(m1_is(LoadState::Loaded));
    ASSERT_TRUE(eventually([](const auto& s) { return s.models[0].tools == true; }));
    const fs::path times = root / "state" / "load-times.json";
    ASSERT_TRUE(wait_for_file(times));
    EXPECT_NE(strell_test_support::read_text(times).find("\"m1\": "), std::string::npos);
    feed(sev::ModelStates{{{"qwen", SwapModelState::Stopped}}});
    EXPECT_TRUE(m1_is(LoadState::Idle));
    EXPECT_TRUE(stop());
}

TEST_F(EngineEvents, ALoadFailureIsWarnedOncePerTextAndATakenPortRestartsTheEngineAtMostOnceIn30s) {
    using daemon::status::LoadState;
    serve_m1();
    Capture logs{"strell_core::daemon"};
    start();
    // The engine's health comes on another channel than its events: it is
    // in before the events that follow it here.
    ASSERT_TRUE(m1_is(LoadState::Idle));
    const std::string taken = "Another program was using port 8201, which this model's server needs";
    feed(sev::ModelStates{{{"qwen", SwapModelState::Starting}}});
    feed(sev::LoadFailed{"qwen", taken});
    feed(sev::ModelStates{{{"qwen", SwapModelState::Stopped}}});
    ASSERT_TRUE(m1_is(LoadState::Failed));
    EXPECT_EQ(status.get().models[0].load_error, taken);
    feed(sev::LoadFailed{"qwen", taken});
    feed(sev::LoadFailed{"qwen", "out of memory"});
    ASSERT_TRUE(eventually([](const auto& s) { return s.models[0].load_error == "out of memory"; }));
    EXPECT_EQ(logs.count("model failed to load"), 2u) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Warn, "model failed to load", {{"model", "qwen"}, {"error", taken}}));
    EXPECT_EQ(logs.count("starting the model engine again on free ports"), 1u) << logs.text();
    // The worker stops the engine on its own time.
    EXPECT_TRUE(strell_test_support::eventually([&] { return restart_count() == 1u; }));

    // A build that can't run restarts whenever it's told; a partial load warns.
    feed(sev::GpuBuildFailed{"qwen", "ErrorDeviceLost", "llm"});
    feed(sev::Offload{"qwen", 20, 33});
    ASSERT_TRUE(logs.wait_for("model loaded partly on the CPU"));
    EXPECT_TRUE(logs.contains(Level::Warn, "model loaded partly on the CPU",
                              {{"model", "qwen"}, {"on_gpu", "20"}, {"total", "33"}}));
    EXPECT_TRUE(strell_test_support::eventually([&] { return restart_count() == 2u; })) << restart_count();
    EXPECT_TRUE(stop());
}

TEST_F(EngineEvents, AModelThatLoadsHasTheGpuMemoryReadAgainAndTheEngineResized) {
    using daemon::status::LoadState;
    namespace gpu = strell_core::engines::gpu;
    gpu::forget_gpus();
    serve_m1();
    const fs::path build = install_llama_server();
    start();
    ASSERT_TRUE(m1_is(LoadState::Idle));
    const std::size_t before = engine_runs().size();
    feed(sev::ModelStates{{{"qwen", SwapModelState::Starting}}});
    ASSERT_TRUE(m1_is(LoadState::Loading));
    ASSERT_TRUE(strell_test_support::eventually([&] { return engine_runs().size() > before; }, 20s))
        << "the read re-sizes the engine";
    EXPECT_EQ(engine_runs().back(), std::vector<std::string>{"m1"});
    EXPECT_EQ(listings(build), 1u) << "the start's listing serves the refreshes within its interval";
    const gpu::GpuList seen = gpu::gpus_seen();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_TRUE(stop());
    gpu::forget_gpus();
}

// A newer build staged in the background goes in while no model is loading
// or loaded, and the engines are applied again on it.
TEST_F(EngineEvents, AStagedEngineBuildGoesInAtOnceWhenNoModelIsBusyElseOnceTheLastOneIsDone) {
    using daemon::status::LoadState;
    serve_m1();
    const fs::path build = root / "engines" / "llm" / "llama";
    const std::string cpu(strell_core::platform::platform_tag());
    strell_test_support::write_text(build / "llama-server", "installed");
    strell_test_support::write_text(build / ".artifact-build", cpu);
    strell_test_support::write_text(build / ".artifact-sha256", "installed");
    // Staged as the agent stages a build: its checksum goes last and makes it whole.
    auto stage = [&](const std::string& bytes) {
        strell_test_support::write_text(build / ".next" / ".staged-by", STRELL_VERSION);
        strell_test_support::write_text(build / ".next" / "llama-server", bytes);
        strell_test_support::write_text(build / ".next" / ".artifact-build", cpu);
        strell_test_support::write_text(build / ".next" / ".artifact-sha256", bytes);
    };
    auto installed = [&] { return strell_test_support::read_text(build / "llama-server"); };
    // The move is done, its staging folder gone, once this is logged.
    Capture store_logs{"strell_core::store"};
    auto moves = [&] { return store_logs.count("staged engine update moved into place"); };
    start();
    ASSERT_TRUE(m1_is(LoadState::Idle));

    stage("first");
    std::size_t before = engine_runs().size();
    feed(sev::BuildStaged{});
    ASSERT_TRUE(strell_test_support::eventually([&] { return moves() == 1u; })) << store_logs.text();
    EXPECT_EQ(installed(), "first");
    EXPECT_TRUE(strell_test_support::eventually([&] { return engine_runs().size() > before; }))
        << "the engines are applied again on the new build";

    // While a request runs the model is loaded: the build waits for its end.
    feed(sev::ModelStates{{{"qwen", SwapModelState::Starting}}});
    feed(sev::ModelStates{{{"qwen", SwapModelState::Ready}}});
    ASSERT_TRUE(m1_is(LoadState::Loaded));
    stage("second");
    feed(sev::BuildStaged{});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(installed(), "first");
    before = engine_runs().size();
    feed(sev::ModelStates{{{"qwen", SwapModelState::Stopped}}});
    ASSERT_TRUE(m1_is(LoadState::Idle));
    ASSERT_TRUE(strell_test_support::eventually([&] { return moves() == 2u; })) << store_logs.text();
    EXPECT_EQ(installed(), "second");
    EXPECT_TRUE(strell_test_support::eventually([&] { return engine_runs().size() > before; }));
    EXPECT_EQ(strell_test_support::read_text(build / ".artifact-sha256"), "second");
    EXPECT_TRUE(stop());
}

TEST_F(EngineEvents, AGpuMemoryReadWithNothingSetToServeChangesNoEngine) {
    state::DesiredState desired;
    desired.pipelines.push_back(language_model("m1"));  // deployed, not set to serve
    ASSERT_TRUE(state::save_desired_state(desired, root));
    start();
    ASSERT_TRUE(strell_test_support::eventually([&] { return !engine_runs().empty(); }, 20s)) << "the start's own";
    const std::size_t before = engine_runs().size();
    send(daemon::local::GpuMemoryRead{});
    // Answered after the read: the loop has handled it.
    EXPECT_EQ(ask(daemon::local::SetModelSettings{{}, "nobody", {}}),
              daemon::ChangeAnswer("no language model with pipeline id nobody is deployed on this device"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(engine_runs().size(), before);
    EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace agent_loop
