// The page's `status` command from its arguments to its answer, beside writing
// the same snapshot alone: the name's lookup, the argument decoding, the task
// on the runtime, the copy under the watch's lock and the JSON text. The
// snapshot has 40 models, downloads and load states among them.
//
// Prints, after Google Benchmark's own table:
//   status command: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "app/ui/commands/dispatch.hpp"
#include "app/ui/toolkit.hpp"
#include "bench/collect_runs.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/json/node.hpp"
#include "core/runtime/runtime.hpp"

namespace sc = strell_core;
namespace ui = tarnwick::ui;
namespace st = strell_core::daemon::status;

namespace {

// The status command touches no window.
class NoWindows final : public ui::Toolkit {
public:
    // Runs the job at once on the calling thread, since this program has no window event loop that
    // could take it later.
    bool post(std::function<void()> job) override {
        job();
        return true;
    }
    bool has_window(std::string_view) override { return false; }
    std::vector<std::string> window_labels() override { return {}; }
    std::optional<std::string> create_window(const ui::WindowSpec&, ui::WindowHandlers) override { return "none"; }
    void show(std::string_view) override {}
    void hide(std::string_view) override {}
    void focus(std::string_view) override {}
    void unminimize(std::string_view) override {}
    void close(std::string_view) override {}
    void run_script(std::string_view, const std::string&) override {}
    void set_window_theme(std::string_view, ui::theme::ThemeSetting) override {}
    std::optional<ui::WindowState> window_state(std::string_view) override { return std::nullopt; }
};

// Fills the snapshot by fixed rules, so its contents are the same each time. Of the 40 models, the
// 8 whose index divides by 5 are not installed and carry progress; the 14 whose index divides by 3
// are serving.
st::StatusSnapshot forty_models() {
    auto s = sc::daemon::default_status_snapshot(false);
    s.phase = st::Phase::Serving;
    s.hostname = "workstation-17";
    s.transport_connected = true;
    s.device = st::DeviceView{"3fa2c9d1-7a0e-4b55-9a1c-2f1e0c9d8b77", std::string("Design laptop")};
    for (int i = 0; i < 40; ++i) {
        st::ModelView m;
        m.pipeline_id = "pipeline-" + std::to_string(i);
        m.model_name = "Qwen2.5-Coder-" + std::to_string(i) + "B-Instruct-Q4_K_M.gguf";
        m.display_name = "Qwen 2.5 Coder " + std::to_string(i) + "B";
        m.alias = "qwen-coder-" + std::to_string(i);
        // Installed and serving are set independently, so models 0, 15 and 30 have both download
        // progress and a load state.
        m.installed = i % 5 != 0;
        m.serving = i % 3 == 0;
        m.size_bytes = 4'200'000'000ull + static_cast<std::uint64_t>(i) * 1'000'000;
        m.context = 32768;
        m.context_source = "auto";
        if (!m.installed) m.progress = st::ProgressView{"model", static_cast<std::uint8_t>(i), 12'500'000, 240};
        if (m.serving) {
            // Ports follow the index, from 8200 for model 0 to 8239 for model 39, so no two
            // serving models share one.
            m.port = static_cast<std::uint16_t>(8200 + i);
            // Serving models with an odd index are loaded and the even ones still loading, seven
            // of each.
            m.state = i % 2 ? st::LoadState::Loaded : st::LoadState::Loading;
            m.state_since = 1'780'000'000.25;
            m.load_expected_secs = 12.5;
            m.layers_on_gpu = 28;
            m.layers = 33;
        }
        s.models.push_back(std::move(m));
    }
    return s;
}

// Member order matters: the app is built from the runtime and the toolkit, so they are declared
// before it and destroyed after it. The snapshot's initializer also runs before the constructor
// body, which publishes it.
struct Bench {
    sc::runtime::Runtime rt;
    NoWindows toolkit;
    std::unique_ptr<ui::App> app;
    sc::json::Node args;
    st::StatusSnapshot snapshot = forty_models();

    Bench() {
        auto [agent, desktop] = ui::make_agent_channels("/nonexistent-bench-root");
        // Sent before desktop is moved into the Ui below; after the move this object must not be
        // used for it.
        desktop.status.send(snapshot);
        app = std::make_unique<ui::App>(toolkit, std::make_shared<ui::Ui>("/nonexistent-bench-root", std::move(desktop), false),
                                        rt.executor(), rt.blocking());
        // Parsed once here, so turning the text into a node stays out of the timed loop.
        args = sc::json::parse_document("{}")->root;
    }
};

// Built on the first call and shared. Both benchmarks call it before their loops, so starting the
// runtime and the app is not timed.
Bench& bench() {
    static Bench b;
    return b;
}

// The answer comes through a callback that may run on another thread, so each iteration sends one
// command and waits for its flag before the next. That wait also keeps the locals captured by
// reference alive until the callback has used them.
void status_command(benchmark::State& state) {
    Bench& b = bench();
    std::atomic<bool> answered{false};
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Relaxed is enough, as the previous answer has already been seen and the next command is
        // not yet sent.
        answered.store(false, std::memory_order_relaxed);
        ui::commands::dispatch_page_command(*b.app, "preferences", "status", b.args, [&](ui::commands::CommandResult r) {
            // A failed command counts as 0 bytes and still sets the flag, so the wait ends either
            // way.
            bytes = r ? r->size() : 0;
            // This release pairs with the acquire in the loop below, which makes the write to
            // bytes visible before it is read there.
            answered.store(true, std::memory_order_release);
        });
        // Spins instead of sleeping, so that no wake-up delay is added to a time measured in
        // microseconds.
        while (!answered.load(std::memory_order_acquire)) {
        }
    }
    benchmark::DoNotOptimize(bytes);
}

void write_snapshot_alone(benchmark::State& state) {
    const Bench& b = bench();
    for (auto _ : state) {
        // A new string each time, so the baseline includes the memory its growth needs.
        std::string out;
        st::write_status_snapshot(b.snapshot, out);
        benchmark::DoNotOptimize(out);
    }
}

// The names must match those passed to print_ratio_us in main, which prints no line if it cannot
// find both. It converts from seconds itself, so the unit here changes only the table.
BENCHMARK(status_command)->Name("desktop/status_command")->Unit(benchmark::kMicrosecond);
BENCHMARK(write_snapshot_alone)->Name("desktop/write_status_snapshot")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    strell_bench::print_ratio_us(collect.runs, "status command", "desktop/status_command", "desktop/write_status_snapshot");
    return 0;
}
