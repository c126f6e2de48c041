#pragma once
// The speech engine: at most one whisper-server on 127.0.0.1, serving the
// speech pipeline whose id sorts first. At its first start it ends any
// whisper-server an earlier run of the agent left, which would hold the
// port. It installs the whisper-cpp build when no server runs, starts the
// server with a command line made from the pipeline, and starts it again
// only when that line changes. It doesn't wait for the server to listen:
// the transcription route tells a client that the model is still starting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/engine.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/orphans.hpp"
#include "core/platform/process.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::engines::stt {

struct SpeechEngineSettings {
    // The free bytes last measured on the data disk; none when never measured.
    std::function<std::optional<std::uint64_t>()> disk_free = [] { return std::optional<std::uint64_t>(); };
    llm::OrphanSettings leftovers;
};

struct SpeechEngineContext {
    // Installs the whisper-cpp build.
    std::shared_ptr<llm::EngineBuildStore> store;
    SpeechEngineSettings settings;
    // Where a whisper-server an earlier run left is looked for and ended;
    // without one it isn't.
    runtime::BlockingPool* pool = nullptr;
};

// The speech pipeline that serves: the lowest pipeline id among the audio
// transcribers (a prefix sorts first; the earlier of equal ids); none
// without one.
const state::AudioTranscriber* chosen_speech_pipeline(const std::vector<state::Pipeline>& pipelines);

// --model <models>/<file> --host 127.0.0.1 --port <port>, then --language,
// --threads and --beam-size when the pipeline sets them.
std::vector<std::string> whisper_server_args(const state::AudioTranscriber& pipeline,
                                             const std::filesystem::path& data_root);
// The port whisper-server listens on: the serving port when set (and not 0),
// else TARNWICK_STT_BACKEND_PORT or 8003.
std::uint16_t whisper_server_port(const state::AudioTranscriber& pipeline);

std::filesystem::path whisper_build_folder(const std::filesystem::path& data_root);

class SpeechEngine final : public Engine {
public:
    explicit SpeechEngine(SpeechEngineContext context);
    ~SpeechEngine() override;

    std::string_view name() const override { return "stt"; }
    bool serves_kind(std::string_view kind) const override { return kind == "audio_transcriber"; }
    EngineTask run(std::vector<state::Pipeline> pipelines, std::filesystem::path data_root,
                   http::Client client) override;
    std::optional<EngineTask> fetch_ahead(std::filesystem::path, http::Client) override { return std::nullopt; }
    std::optional<EngineTask> preload(std::string) override { return std::nullopt; }
    void set_routed_aliases(std::set<std::string>) override {}
    EngineHealth health(const std::vector<state::Pipeline>& pipelines) override;
    bool is_running() override;
    bool is_idle() const override { return false; }
    bool held_while_running() override { return false; }
    boost::asio::awaitable<void> stop() override;

    std::optional<std::uint32_t> child_pid() const;
    const std::optional<std::string>& argument_line() const { return argument_line_; }

private:
    SpeechEngineContext ctx_;
    platform::ChildSlot child_;
    std::optional<std::string> argument_line_;
    bool warned_ = false;
    bool leftovers_ended_ = false;
};

// The engine the engine list places second, after the language-model engine.
std::unique_ptr<SpeechEngine> make_speech_engine(SpeechEngineContext context);

}  // namespace strell_core::engines::stt
