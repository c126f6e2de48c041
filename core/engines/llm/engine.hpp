#pragma once
// The language-model engine: llama-swap in front of one llama-server per
// served model. `run` leaves out what this computer can't serve, makes sure a
// build is installed, plans contexts and memory, gives each model a
// llama-server port, writes swap_config.json and restarts llama-swap only
// when that text changed or llama-swap doesn't run; it then waits briefly for
// llama-swap to answer and starts the swap watcher. Failed starts come back
// as errors for the engine task to retry with back-off; `run` never retries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engines/engine.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/events.hpp"
#include "core/engines/llm/orphans.hpp"
#include "core/engines/llm/shared.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/state/model_settings.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::engines::llm {

inline constexpr std::string_view kMlxLeftOut = "an MLX model serves only on Apple silicon Macs";

// A running swap watcher: cancelled through its token, `done` once it ended.
struct SwapWatcher {
    runtime::CancellationToken token;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};
using SwapWatcherStart = std::function<SwapWatcher(std::filesystem::path data_root, EngineEventSender events)>;

struct LlmEngineSettings {
    // The start-up probe: how long llama-swap gets to answer, each request's
    // limit and the pause between tries.
    std::chrono::milliseconds probe_window{3000};
    std::chrono::milliseconds probe_request{2000};
    std::chrono::milliseconds probe_poll{50};
    // A model load ahead of its first request.
    std::chrono::milliseconds preload_limit{150'000};
    OrphanSettings orphans;
    // The free bytes last measured on the data disk (none when never
    // measured); without a source no figure is logged.
    std::function<std::optional<std::uint64_t>()> disk_free;
    // Starts the swap watcher; none starts no watcher.
    SwapWatcherStart start_watcher;
    // The computer's memory for the resident-capacity probe; none: as it is now.
    std::function<MemoryFigures()> memory;
    // Told the engine's facts whenever they change (the agent hands them to
    // the gateway); none: nobody follows them.
    EngineFactsSink publish_facts;
};

struct LlmEngineContext {
    runtime::BlockingPool* pool = nullptr;
    std::shared_ptr<EngineBuildStore> store;
    EngineEventSender events;
    LlmEngineSettings settings;
    // The port llama-swap runs on and its notice: the agent's one, which the
    // swap watcher the settings start reads too. Required by the engine.
    std::shared_ptr<EnginePort> port;
};

enum class ProbeOutcome { Ours, Other, Silent };

// What llama-swap on `port` is: this engine's (answers 401 with
// {"src":"llama-swap"} without the key and 2xx with it), another program, or
// nothing within the probe window. A request that gets no answer (the first
// or the keyed one) is tried again while the window lasts; only answers make
// another program. `running`, when
// given, tells whether the started llama-swap still runs: once it has ended
// nothing will answer, and the probe ends without waiting out the window.
boost::asio::awaitable<ProbeOutcome> probe_llama_swap(std::uint16_t port, LlmEngineSettings settings,
                                                      std::function<bool()> running = {});

// How many models may stay loaded together: 1 below 16 GiB of memory, 2 up
// to 32 GiB, 3 above; 0 when the models' need exceeds the memory budget.
std::uint32_t resident_capacity(const std::vector<ContextPlan>& plans, std::uint64_t total_physical,
                                std::uint64_t memory_budget);

// Each alias's llama-server port: kept ones stay, new ones count up from
// `base`, passing ports in use, the engine ports and ports that can't be bound.
Expected<std::map<std::string, std::uint16_t>, std::string> assign_model_ports(
    const std::vector<std::string>& aliases, std::map<std::string, std::uint16_t> previous, std::uint16_t base,
    std::uint16_t configured_engine_port, std::uint16_t current_engine_port);

// TARNWICK_LLAMA_SERVER_BASE_PORT, default 8200; 0 is warned about and the
// default used.
std::uint16_t llama_server_base_port();

std::filesystem::path swap_config_path(const std::filesystem::path& data_root);
std::filesystem::path llama_swap_program(const std::filesystem::path& data_root);

// The port each model's `proxy` in swap_config.json gives, by alias; empty
// when the file is missing, unreadable or has no models object. Blocks.
std::map<std::string, std::uint16_t> swap_config_models(const std::filesystem::path& data_root);

// Loads one model through llama-swap: GET /upstream/<alias>/health with the
// engine key; a 500 whose model log shows a port bind failure sends
// LoadFailed. Fails on a failed request or a 4xx/5xx status.
EngineTask run_model_load(std::string url, std::string alias, EngineEventSender events,
                          std::optional<std::filesystem::path> model_log, std::chrono::milliseconds limit,
                          runtime::BlockingPool* pool);

class LanguageModelEngine final : public Engine {
public:
    // `context.port` must be set.
    explicit LanguageModelEngine(LlmEngineContext context);
    ~LanguageModelEngine() override;

    std::string_view name() const override { return "llm"; }
    bool serves_kind(std::string_view kind) const override { return kind == "language_model"; }
    EngineTask run(std::vector<state::Pipeline> pipelines, std::filesystem::path data_root,
                   http::Client client) override;
    std::optional<EngineTask> fetch_ahead(std::filesystem::path data_root, http::Client client) override;
    std::optional<EngineTask> preload(std::string alias) override;
    void set_routed_aliases(std::set<std::string> routed) override { routed_ = std::move(routed); }
    EngineHealth health(const std::vector<state::Pipeline>& pipelines) override;
    bool is_running() override;
    bool is_idle() const override { return idle_; }
    bool held_while_running() override { return held_ && is_running(); }
    void give_up_ports(const std::vector<std::string>& aliases) override {
        for (const std::string& alias : aliases) ports_.erase(alias);
    }
    boost::asio::awaitable<void> stop() override;

    // The exit code of the llama-swap seen to end, if one was.
    std::optional<std::uint32_t> exit_code() const { return exit_code_; }
    std::optional<std::uint32_t> child_pid() const;
    const std::map<std::string, std::uint16_t>& ports() const { return ports_; }

private:
    boost::asio::awaitable<void> end_child();
    // The steps of run: before a start, the engines an earlier run left
    // (true when llama-swap doesn't run, so a build is needed); the build;
    // llama-swap started again on the written configuration and awaited;
    // the running configuration's facts kept and told.
    boost::asio::awaitable<bool> end_what_a_stopped_engine_left(std::filesystem::path data_root);
    EngineTask install_build(std::filesystem::path data_root, http::Client client);
    EngineTask restart_llama_swap(std::filesystem::path data_root, std::string config_text,
                                  std::vector<std::string> served);
    EngineTask await_llama_swap(std::uint16_t port, std::filesystem::path engine_log);
    void serve_from(std::filesystem::path data_root, std::string config_text, const std::vector<std::string>& served);
    // Tells the contexts of the configuration that runs now, with tell_facts.
    void publish();
    // Tells the port's facts as they are now, with the contexts last published.
    void tell_facts() const;

    LlmEngineContext ctx_;
    platform::ChildSlot child_;
    std::optional<std::uint32_t> exit_code_;
    std::optional<std::string> config_text_;
    std::optional<std::filesystem::path> data_root_;
    std::optional<std::string> build_;
    std::set<std::string> routed_;
    std::map<std::string, std::uint32_t> contexts_;
    std::map<std::string, std::uint64_t> budgets_;
    std::map<std::string, std::string> aliases_;  // pipeline id to serving alias, of the running configuration
    std::map<std::string, std::uint32_t> published_contexts_;  // by serving alias
    std::optional<SwapWatcher> watcher_;
    std::map<std::string, std::string> left_out_;
    std::map<std::string, std::uint16_t> ports_;
    bool held_ = false;
    bool idle_ = false;
};

std::unique_ptr<LanguageModelEngine> new_llm_engine(LlmEngineContext context);

}  // namespace strell_core::engines::llm
