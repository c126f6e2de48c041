#pragma once
// One kind of local engine as the engine worker drives it: the
// language-model engine ("llm", llama-swap in front of llama-server) and the
// speech engine ("stt", whisper-server). Each object belongs to one engine
// task, which calls its operations one at a time; the tasks that `run` and
// `stop` return hold on to the object while they run, while the ones that
// `fetch_ahead` and `preload` return own copies of what they need and may
// outlive the call.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engines/health.hpp"
#include "core/base/error.hpp"
#include "core/http/client.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::engines {

using EngineTask = boost::asio::awaitable<Result<void>>;

class Engine {
public:
    virtual ~Engine() = default;

    virtual std::string_view name() const = 0;
    // Compared byte for byte with the pipeline kind's JSON name.
    virtual bool serves_kind(std::string_view kind) const = 0;
    // Brings the engine in line with `pipelines` (those of its kind); an
    // empty list stops it.
    virtual EngineTask run(std::vector<state::Pipeline> pipelines, std::filesystem::path data_root,
                           http::Client client) = 0;
    // Installs the engine's build ahead of need; none when there is nothing
    // to do.
    virtual std::optional<EngineTask> fetch_ahead(std::filesystem::path data_root, http::Client client) = 0;
    // Loads one served model ahead of its first request; none when the
    // engine doesn't run.
    virtual std::optional<EngineTask> preload(std::string alias) = 0;
    // The pipeline ids the routing sends to this device.
    virtual void set_routed_aliases(std::set<std::string> routed) = 0;
    virtual EngineHealth health(const std::vector<state::Pipeline>& pipelines) = 0;
    // Whether the engine's server process runs; an exit seen now is kept.
    virtual bool is_running() = 0;
    // The last run left out every pipeline it was given.
    virtual bool is_idle() const = 0;
    // Runs but is held short of some of its work (a start is due).
    virtual bool held_while_running() = 0;
    // Forgets the ports kept for these served models (another program took
    // them), so that the next run gives them free ones. Engines that keep no
    // per-model ports have nothing to forget.
    virtual void give_up_ports(const std::vector<std::string>& aliases) {}
    virtual boost::asio::awaitable<void> stop() = 0;
};

using EngineList = std::vector<std::unique_ptr<Engine>>;

}  // namespace strell_core::engines
