// `model_context_choices`: the context lengths the preferences page offers
// for one model, each with the memory it takes, beside what the other
// serving models take and what the device lets models use. It reads model
// files, so everything after the snapshot's copy runs on the blocking pool.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/commands/bodies.hpp"
#include "app/ui/commands/pool_job.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/engines/gguf.hpp"
#include "core/engines/llm/context_steps.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/json/write.hpp"
#include "core/settings/paths.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace llm = sc::engines::llm;

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One other model as the choices weigh it.
struct OtherModel {
    std::string pipeline_id;
    llm::SizedModel sized;
};

struct ChoicesInput {
    std::filesystem::path model;
    std::optional<std::uint32_t> context;
    bool fit_more_context = false;
    std::vector<OtherModel> others;
    llm::MemoryFigures memory;
};

// Models kept loaded together: 1 below 16 GiB of memory, 2 below 32 GiB, else 3.
std::uint32_t model_slots(std::uint64_t physical) {
    if (physical < 16 * kGiB) return 1;
    if (physical < 32 * kGiB) return 2;
    return 3;
}

// What another serving model takes: its context memory at its present
// context (0 when that or its facts are unknown) and its bytes on disk.
std::uint64_t other_model_memory(const llm::SizedModel& m) {
    std::uint64_t bytes = 0;
    if (m.context) {
        if (auto facts = sc::engines::gguf::model_facts(m.path)) {
            const llm::ContextStep step = llm::context_step(*facts, *m.context);
            bytes = m.fit_more_context ? step.compact_bytes : step.bytes;
        }
    }
    return sat_add(bytes, sc::engines::gguf::model_bytes_on_disk(m.path).value_or(0));
}

void write_step(sc::json::Writer& w, const llm::ContextStep& s) {
    w.begin_object();
    w.key("tokens");
    w.number(std::uint64_t{s.tokens});
    w.key("bytes");
    w.number(s.bytes);
    w.key("compact_bytes");
    w.number(s.compact_bytes);
    w.end_object();
}

// The whole answer, or "null" when the model's facts can't be read. Blocking.
std::string compute_context_choices(const ChoicesInput& in) {
    const auto table = llm::context_memory_steps(in.model, in.context);
    if (!table) return "null";

    std::vector<llm::SizedModel> serving;
    for (const auto& o : in.others) serving.push_back(o.sized);
    const auto automatic = llm::auto_context_with_serving(in.model, in.fit_more_context, serving, in.memory);
    const auto gpus = sc::engines::gpu::memory_totals(in.memory.gpus);

    sc::json::Writer w;
    w.begin_object();
    w.key("trained");
    if (table->trained) w.number(std::uint64_t{*table->trained});
    else w.null();
    w.key("steps");
    w.begin_array();
    for (const auto& s : table->steps) write_step(w, s);
    w.end_array();
    w.key("weights");
    w.number(table->bytes_on_disk);
    w.key("current");
    if (table->current) write_step(w, *table->current);
    else w.null();
    w.key("ram");
    w.number(in.memory.physical_bytes);
    w.key("budget");
    w.number(llm::model_memory_budget(in.memory));
    w.key("gpus");
    if (gpus) {
        w.begin_array();
        for (const auto& name : gpus->names) w.string(name);
        w.end_array();
    } else {
        w.null();
    }
    w.key("slots");
    w.number(std::uint64_t{model_slots(in.memory.physical_bytes)});
    w.key("others");
    w.begin_array();
    for (const auto& o : in.others) {
        w.begin_object();
        w.key("pipeline_id");
        w.string(o.pipeline_id);
        w.key("bytes");
        w.number(other_model_memory(o.sized));
        w.end_object();
    }
    w.end_array();
    w.key("auto");
    if (automatic) w.number(std::uint64_t{*automatic});
    else w.null();
    w.end_object();
    return w.take();
}

// The model and the other serving models (installed, with settings) from
// the latest snapshot; none when the snapshot lists no such model.
std::optional<ChoicesInput> choices_input(const App& app, const std::string& pipeline_id) {
    const auto snapshot = app.ui().channels.status.snapshot();
    const std::filesystem::path models = sc::paths::models_dir(app.ui().root);
    std::optional<ChoicesInput> in;
    for (const auto& m : snapshot->models) {
        if (m.pipeline_id != pipeline_id) continue;
        in.emplace();
        in->model = models / m.model_name;
        in->context = m.context;
        in->fit_more_context = m.settings && m.settings->fit_more_context;
        break;
    }
    if (!in) return std::nullopt;
    for (const auto& m : snapshot->models) {
        if (m.pipeline_id == pipeline_id || !m.serving || !m.installed || !m.settings) continue;
        in->others.push_back({m.pipeline_id, {models / m.model_name, m.context, m.settings->fit_more_context}});
    }
    return in;
}

}  // namespace

asio::awaitable<CommandResult> run(CommandContext ctx, calls::ModelContextChoices call) {
    App& app = *ctx.app;
    auto in = choices_input(app, call.pipeline_id);
    if (!in) co_return sc::unexpected("no model " + call.pipeline_id + " on this device");
    const auto& figures = app.settings().commands.memory_figures;
    auto job = [input = std::move(*in), figures]() mutable {
        input.memory = figures ? figures() : llm::current_memory_figures();
        return compute_context_choices(input);
    };
    co_return co_await run_pool_job(app.blocking(), job);
}

}  // namespace tarnwick::ui::commands
