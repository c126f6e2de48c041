#pragma once
// A language-model engine over a scratch data root with the stand-in
// llama-swap and llama-server as its installed build, its ports on free
// loopback ports, and a swap watcher double. The store installs the stand-in
// whisper-server for the speech engine too.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/engines/llm/engine.hpp"
#include "core/engines/llm/orphans.hpp"
#include "core/files/fsutil.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

// Installs the stand-ins as the store would install builds, and names them.
class InstallingStore final : public strell_core::engines::llm::EngineBuildStore {
public:
    using SkipEntry = strell_core::engines::llm::SkipEntry;
    std::size_t installs = 0;
    // What installing the whisper-cpp build fails with; none: it installs.
    std::optional<strell_core::CoreError> whisper_failure;
    // For each GPU read before sizing: how many model servers that this
    // process didn't start ran from the build folder then.
    std::vector<std::size_t> servers_at_gpu_read;

    boost::asio::awaitable<strell_core::Result<void>> ensure_engine_artifact(
        strell_core::http::Client, std::string component, std::optional<std::string>, std::filesystem::path folder,
        std::vector<SkipEntry>, strell_core::engines::llm::UnpackRoutine) override {
        ++installs;
        if (component == "llama-cpp") {
            install_program(support_program("strell_llama_server"), folder / "llama-server");
            std::ofstream(folder / ".artifact-build") << "linux-x64";
        } else if (component == "whisper-cpp") {
            if (whisper_failure) co_return strell_core::unexpected(*whisper_failure);
            install_program(support_program("strell_whisper_server"), folder / "whisper-server");
        } else {
            install_program(support_program("strell_llama_swap"), folder / "llama-swap");
        }
        co_return strell_core::Result<void>{};
    }
    strell_core::store::GpuProbeSummary device_builds() override { return {}; }
    std::optional<std::string> read_artifact_build(const std::filesystem::path& folder) override {
        auto text = strell_core::fsutil::read_whole_file(folder / ".artifact-build");
        if (!text) return std::nullopt;
        return *text;
    }
    std::optional<std::string> read_artifact_sha256(const std::filesystem::path&) override { return ""; }
    strell_core::engines::gpu::DeviceCheck check_build_gpu(const std::filesystem::path&, std::string_view) override {
        return {};
    }
    std::vector<SkipEntry> unusable_builds(const std::filesystem::path&, const std::optional<std::string>&) override {
        return {};
    }
    strell_core::Result<void> record_unusable_build(const std::filesystem::path&, const std::string&,
                                                    const std::string&, const std::optional<std::string>&,
                                                    const std::string&) override {
        return {};
    }
    std::optional<std::string> read_build_checked(const std::filesystem::path&) override { return std::nullopt; }
    void write_build_checked(const std::filesystem::path&, const std::string&) override {}
    void forget_gpus_seen() override {}
    void probe_gpus(const std::filesystem::path& folder, std::chrono::seconds) override {
        servers_at_gpu_read.push_back(strell_core::engines::llm::count_matching_processes(folder / "llama-server"));
    }
};

struct LlmEngineFixture : ::testing::Test {
    strell_core::runtime::Runtime rt;
    TempDir root;
    std::uint16_t engine_port = free_tcp_port();
    // Each model's llama-server counts up from the base.
    std::uint16_t base_port = free_tcp_ports(8);
    ScopedEnv pinned_port{"TARNWICK_LLM_BACKEND_PORT", std::to_string(engine_port)};
    ScopedEnv base{"TARNWICK_LLAMA_SERVER_BASE_PORT", std::to_string(base_port)};
    ScopedEnv no_exit{"STAND_IN_SWAP_EXIT", std::nullopt};
    ScopedEnv no_mute{"STAND_IN_SWAP_MUTE", std::nullopt};
    ScopedEnv no_plain{"STAND_IN_SWAP_PLAIN", std::nullopt};
    std::shared_ptr<InstallingStore> store = std::make_shared<InstallingStore>();
    std::pair<strell_core::engines::llm::EngineEventSender,
              strell_core::runtime::Receiver<strell_core::engines::llm::SwapEvent>>
        events = strell_core::runtime::channel<strell_core::engines::llm::SwapEvent>(64);
    std::size_t watchers_started = 0;
    std::optional<strell_core::engines::llm::SwapWatcher> last_watcher;
    std::unique_ptr<strell_core::engines::llm::LanguageModelEngine> engine;
    // The free space the sidecar logs consult; unset: never measured.
    std::function<std::optional<std::uint64_t>()> disk_free;
    // The facts the engine told last, for the gateway.
    std::mutex told_mu;
    std::optional<strell_core::engines::llm::EngineFacts> told;

    std::optional<strell_core::engines::llm::EngineFacts> last_told() {
        std::lock_guard lk(told_mu);
        return told;
    }

    void SetUp() override { make_engine(std::chrono::seconds(90)); }

    // The sanitized stand-ins take a while to start on a busy machine: the
    // probe gets long enough to see them answer.
    void make_engine(std::chrono::milliseconds probe_window) {
        if (engine) rt.block_on(engine->stop());
        strell_core::engines::llm::LlmEngineSettings settings;
        settings.probe_window = probe_window;
        settings.orphans.wait = std::chrono::milliseconds(300);
        settings.disk_free = disk_free;
        settings.start_watcher = [this](std::filesystem::path, strell_core::engines::llm::EngineEventSender) {
            ++watchers_started;
            last_watcher.emplace();
            return *last_watcher;
        };
        settings.publish_facts = [this](strell_core::engines::llm::EngineFacts facts) {
            std::lock_guard lk(told_mu);
            told = std::move(facts);
        };
        strell_core::engines::llm::LlmEngineContext ctx{&rt.blocking(), store, events.first, std::move(settings),
                                                        std::make_shared<strell_core::engines::llm::EnginePort>()};
        engine = strell_core::engines::llm::new_llm_engine(std::move(ctx));
    }

    void TearDown() override {
        if (engine) rt.block_on(engine->stop());
    }

    // A language model served under `alias`, with a small model file.
    strell_core::state::Pipeline model(const std::string& id, const std::string& alias) {
        const std::string file = id + ".gguf";
        std::filesystem::create_directories(root.path() / "models");
        std::ofstream(root.path() / "models" / file) << "not a real model";
        strell_core::state::LanguageModel lm;
        lm.pipeline_id = id;
        lm.model_name = file;
        lm.serving = strell_core::state::Serving{alias, {}};
        return lm;
    }

    strell_core::Result<void> run(std::vector<strell_core::state::Pipeline> pipelines) {
        auto client = strell_core::http::Client::create();
        return rt.block_on(engine->run(std::move(pipelines), root.path(), *client));
    }

    std::filesystem::path llm_log() const { return root.path() / "logs" / "llm.log"; }
};

}  // namespace strell_test_support
