/*
 * Keeps one whisper-server process in step with the configured pipelines. run() picks a pipeline,
 * turns it into a command line and compares that with the line of the server it holds: an equal
 * line and a living process end the run there, anything else kills the old tree and spawns a new
 * process. child_ and argument_line_ carry this state from run to run, and stop() clears both
 * sides of it. When no server runs, the order is leftovers, then the build, then the port check,
 * and each step relies on the one before.
 */
#include "core/engines/stt/engine.hpp"

#include "core/engines/llm/backend.hpp"
#include "core/engines/unpack.hpp"
#include "core/settings/facts.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/process_tree.hpp"
#include "core/programs/sidecar.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace strell_core::engines::stt {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kSttTarget = "strell_core::engines::stt";
constexpr const char* kSttSidecarTarget = "strell_core::sidecar";

// Gives run() one string to compare with the line of the last start. Arguments aren't quoted,
// which is enough here because the process is started from the vector and not from this string.
std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The same path is spawned and searched for among leftover processes, so both uses have to go
// through this function to keep matching.
fs::path whisper_program(const fs::path& data_root) {
    return whisper_build_folder(data_root) / ("whisper-server" + std::string(platform::kExeSuffix));
}

// A killed agent leaves its whisper-server running on the port the new one
// is given: it is ended before the port is checked. Never fails.
asio::awaitable<void> end_leftover_servers(fs::path program, runtime::BlockingPool& pool,
                                           llm::OrphanSettings settings) {
    llm::OrphanCount count;
    // The job holds its own copies of the path and settings, since it runs on the pool and not in
    // this coroutine.
    auto job = [program, settings] { return llm::end_processes_of(program, settings); };
    try {
        count = co_await pool.run(std::move(job));
    } catch (...) {
        // A failed search isn't passed on: the start goes ahead, and the port check still reports
        // a port that is taken.
        co_return;
    }
    if (count.ended > 0)
        LOG_WARN(kSttTarget, "ended a whisper-server an earlier run of Strell left running", {"ended", count.ended});
    if (count.left > 0)
        LOG_WARN(kSttTarget, "whisper-server still running after being ended; its port may be taken",
                 {"left", count.left});
}

}  // namespace

// The result points into the given vector, so it holds only while that vector lives unchanged.
// With the ids "b", "a10" and "a1" the choice moves from "b" to "a10" to "a1"; the strict
// comparison keeps the earlier of two equal ids.
const state::AudioTranscriber* chosen_speech_pipeline(const std::vector<state::Pipeline>& pipelines) {
    const state::AudioTranscriber* best = nullptr;
    for (const auto& p : pipelines) {
        const auto* stt = std::get_if<state::AudioTranscriber>(&p);
        if (!stt) continue;
        // std::string compares as unsigned bytes, a prefix first.
        if (!best || stt->pipeline_id < best->pipeline_id) best = stt;
    }
    return best;
}

std::uint16_t whisper_server_port(const state::AudioTranscriber& pipeline) {
    return facts::speech_port(pipeline.serving ? pipeline.serving->port : std::nullopt);
}

// run() restarts the server only when this list changes, so a setting that should take effect on a
// running server has to show up here. An unset option adds nothing, which leaves the choice to
// whisper-server.
std::vector<std::string> whisper_server_args(const state::AudioTranscriber& pipeline, const fs::path& data_root) {
    std::vector<std::string> args{"--model", (paths::models_dir(data_root) / pipeline.model_name).string(),
                                  "--host", "127.0.0.1", "--port", std::to_string(whisper_server_port(pipeline))};
    if (pipeline.engine.language) {
        args.emplace_back("--language");
        args.push_back(*pipeline.engine.language);
    }
    if (pipeline.engine.n_threads) {
        args.emplace_back("--threads");
        args.push_back(std::to_string(*pipeline.engine.n_threads));
    }
    if (pipeline.engine.beam_size) {
        args.emplace_back("--beam-size");
        args.push_back(std::to_string(*pipeline.engine.beam_size));
    }
    return args;
}

fs::path whisper_build_folder(const fs::path& data_root) { return paths::engines_dir(data_root, "stt") / "whisper"; }

SpeechEngine::SpeechEngine(SpeechEngineContext context) : ctx_(std::move(context)) {}

SpeechEngine::~SpeechEngine() {
    // A whisper-server still held goes with its tree: nothing else would end it.
    platform::end_held_child(child_);
}

std::unique_ptr<SpeechEngine> make_speech_engine(SpeechEngineContext context) {
    return std::make_unique<SpeechEngine>(std::move(context));
}

std::optional<std::uint32_t> SpeechEngine::child_pid() const {
    if (!child_) return std::nullopt;
    return child_->pid();
}

// True only when the wait call succeeds and reports no exit status yet. A child that has exited
// and a failed query both count as not running, which lets run() start a new one.
bool SpeechEngine::is_running() {
    if (!child_) return false;
    auto status = child_->try_wait();
    return status && !*status;
}

EngineHealth SpeechEngine::health(const std::vector<state::Pipeline>& pipelines) {
    EngineHealth h;
    h.kind = "stt";
    if (const auto* chosen = chosen_speech_pipeline(pipelines)) h.models.push_back(state::serving_alias(*chosen));
    h.running = is_running();
    return h;
}

asio::awaitable<void> SpeechEngine::stop() {
    // The line goes with the process, so argument_line() never describes a server that was
    // stopped.
    co_await platform::kill_process_tree(child_);
    argument_line_.reset();
}

EngineTask SpeechEngine::run(std::vector<state::Pipeline> pipelines, fs::path data_root, http::Client client) {
    const state::AudioTranscriber* chosen = chosen_speech_pipeline(pipelines);
    // Having no transcriber is a valid state and ends in success. is_running() decides only
    // whether to log; stop() is called either way and so also clears a child that has already
    // died.
    if (!chosen) {
        if (is_running()) LOG_INFO(kSttTarget, "nothing left to transcribe; whisper-server stopped");
        co_await stop();
        co_return Result<void>{};
    }
    const state::AudioTranscriber pipeline = *chosen;
    const std::string alias = state::serving_alias(state::Pipeline(pipeline));
    if (pipelines.size() > 1 && !warned_) {
        warned_ = true;
        LOG_WARN(kSttTarget, "whisper-server serves one speech-to-text model at a time; the others don't serve",
                 {"requested", static_cast<unsigned long long>(pipelines.size())}, {"serving", alias});
    }

    // The leftover search goes by program path, which a server held in child_ shares, so it runs
    // only while none is alive. The flag is set before the wait: one attempt is made per engine,
    // even if it fails.
    if (!leftovers_ended_ && !is_running() && ctx_.pool) {
        leftovers_ended_ = true;
        co_await end_leftover_servers(whisper_program(data_root), *ctx_.pool, ctx_.settings.leftovers);
    }

    // Taken once, because it decides both the install and the port check below. A build is
    // therefore not installed while a server is running from its folder.
    const bool running_before = is_running();
    const fs::path build = whisper_build_folder(data_root);
    if (!running_before) {
        if (!ctx_.store) co_return unexpected(CoreError::other("the speech engine has no build store to install its build from"));
        llm::UnpackRoutine unpack = unpack_engine_archive;
        std::string component = "whisper-cpp";
        std::optional<std::string> no_pin;
        std::vector<llm::SkipEntry> no_skip;
        Result<void> installed = co_await ctx_.store->ensure_engine_artifact(client, std::move(component), no_pin,
                                                                            build, no_skip, std::move(unpack));
        if (!installed) co_return unexpected(std::move(installed).error());
    }

    const std::vector<std::string> args = whisper_server_args(pipeline, data_root);
    std::string line = joined_args(args);
    // Liveness is asked again here, so a server that died with an unchanged line is started anew
    // instead of being taken as up to date.
    if (argument_line_ && *argument_line_ == line && is_running()) co_return Result<void>{};

    const std::uint16_t port = whisper_server_port(pipeline);
    // While the held server runs it may itself occupy the port, and the check would then refuse a
    // plain restart.
    if (!running_before) {
        auto free = llm::check_port_free(port, "whisper-server");
        if (!free) co_return unexpected(CoreError::other(std::move(free).error()));
    }

    platform::Command cmd(whisper_program(data_root), args);
    cmd.stdin_stream = platform::Stdio::null();
    cmd.group = platform::ProcessGroup::Own;
    sidecar::use_build_libraries(cmd, build);
    sidecar::log_sidecar_output(cmd, paths::logs_dir(data_root) / "stt.log",
                                ctx_.settings.disk_free ? ctx_.settings.disk_free() : std::nullopt);
    // The old server has to be gone before the new one starts, since both may use the same port.
    // Everything that can return an error before this point leaves a running server untouched.
    co_await platform::kill_process_tree(child_);
    LOG_INFO(kSttSidecarTarget, "starting sidecar", {"engine", "stt"});
    auto spawned = platform::spawn(cmd);
    if (!spawned) co_return unexpected(CoreError::io(spawned.error()));
    child_.emplace(std::move(*spawned));
    // Stored only after a successful spawn. When the spawn fails the older line stays, but with no
    // live child it can't trigger the early return of the next run.
    argument_line_ = std::move(line);
    LOG_INFO(kSttTarget, "serving " + alias + " (stt) on port " + std::to_string(port));
    co_return Result<void>{};
}

}  // namespace strell_core::engines::stt
