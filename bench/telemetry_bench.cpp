// One telemetry step as the main loop pays it, beside a baseline from the
// same run:
//   - the device sample on a fixture tree (memory, processor, two thermal
//     zones, two DRM cards, a battery), the inference figures and the
//     advertised address, the metric map, the rule holds and rule status
//     under a policy with two metric rules, the failing destinations, the
//     route preview, and the status record built from it all;
//   - against reading the same fixture files with plain reads.
//
// Prints, after Google Benchmark's own table:
//   telemetry step: V us (baseline B us, ratio R)
//   device sample only: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/collect_runs.hpp"
#include "core/daemon/status_builder.hpp"
#include "core/daemon/telemetry/telemetry_step.hpp"
#include "core/routing/policy.hpp"

namespace fs = std::filesystem;
using namespace strell_core;

namespace {

// Times a full telemetry step, the device sample alone and bare file reads, all over one set of
// fixture files in a temporary directory. The files are written on the first call of tree(), which
// each benchmark makes before its loop, so creating them isn't timed. Each path written is also
// recorded, and the baseline reads exactly that list. The step keeps its sampler, compiled route
// and outputs across iterations, feeding each sample through to a status record. main prints both
// ratios against the same baseline and then deletes the directory.
struct Tree {
    fs::path root;
    std::vector<fs::path> files;

    void write(const std::string& rel, const std::string& text) {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        files.push_back(p);
    }
};

// Built once and shared by reference. The process id in the directory name keeps two simultaneous
// runs from overwriting or deleting each other's files.
Tree& tree() {
    static Tree t = [] {
        Tree out;
        out.root = fs::temp_directory_path() / ("strell-telemetry-bench-" + std::to_string(::getpid()));
        out.write("proc/meminfo", "MemTotal:       16314152 kB\nMemFree:         1234567 kB\n"
                                  "MemAvailable:    9876543 kB\nBuffers:          123456 kB\nCached: 4567890 kB\n");
        out.write("proc/stat", "cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1393280 32966 572056 13343292 6130 0 "
                               "17875 0 23933 0\nintr 114930548 113199788 3 0 5 263 0 4\nctxt 1990473\n");
        // The kernel gives these in thousandths of a degree, so the zones stand at 47 and 52.5
        // degrees, under the 80 of the "hot" rule. The GPU figures below, 12 and 37, are likewise
        // under the 90 of the "busy" rule.
        out.write("sys/class/thermal/thermal_zone0/temp", "47000\n");
        out.write("sys/class/thermal/thermal_zone1/temp", "52500\n");
        out.write("sys/class/drm/card0/device/gpu_busy_percent", "12\n");
        out.write("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
        out.write("sys/class/power_supply/BAT0/type", "Battery\n");
        out.write("sys/class/power_supply/BAT0/status", "Discharging\n");
        out.write("sys/class/power_supply/BAT0/energy_now", "41000000\n");
        out.write("sys/class/power_supply/BAT0/energy_full", "57000000\n");
        return out;
    }();
    return t;
}

telemetry::GpuWatchSettings tree_settings() {
    telemetry::GpuWatchSettings s;
    s.roots.proc = tree().root / "proc";
    s.roots.sys = tree().root / "sys";
    // Names that shouldn't exist on any machine, so a real GPU in the host doesn't add its own
    // cost or readings to the fixture's. The free disk space is likewise a constant, 512 GiB.
    s.nvml_library = "libstrell-no-such-library.so";
    s.smi_program = "strell-no-such-program";
    s.disk_free = [] { return std::optional<std::uint64_t>(512ull << 30); };
    return s;
}

// One group with one condition: the signal has to be strictly greater than the limit. The id
// doubles as the name.
state::Rule metric_rule(std::string id, std::string signal, double above) {
    state::Rule r;
    r.id = id;
    r.name = id;
    r.match.any.push_back(state::Group{{state::Condition{std::move(signal), state::ConditionOp::Gt, above}}});
    r.hold_minutes = 5;
    r.to = state::DestinationKey{"k1", "openai", "gpt-4.1-mini"};
    return r;
}

struct StepState {
    daemon::SharedSampler sampler{telemetry::GpuWatch(tree_settings())};
    state::DesiredState desired;
    routing::SharedCompiledRoute routing;
    serve::GatewayContext gateway;
    daemon::TelemetryOutputs out;
    daemon::StatusSources sources;

    StepState() {
        state::RoutingPolicyDocument policy;
        policy.policy_id = "org";
        policy.revision = "r1";
        policy.default_destination = state::DestinationDevice{};
        policy.rules = {metric_rule("hot", "device.temp_c", 80), metric_rule("busy", "device.gpu_pct", 90)};
        desired.routing_policy = policy;
        (void)routing::compile_routing_policy(routing.route, policy);
        // Comes after routing_policy is set, so that the status sources get the policy too.
        sources.desired = desired;
    }
};

void telemetry_step(benchmark::State& state) {
    StepState s;
    daemon::CollectInputs inputs;
    inputs.figures = daemon::InferenceFigures{38.5f, 210, "coder", "p-coder"};
    inputs.port = 8100;
    for (auto _ : state) {
        daemon::MetricsSample sample = daemon::collect_metrics_sample(s.sampler, inputs);
        daemon::SampleScope scope{s.desired, s.routing, s.gateway};
        scope.last_placement = "local";
        daemon::MetricMap map = daemon::finish_sample(sample, scope, s.out, std::chrono::steady_clock::now(),
                                                      std::chrono::system_clock::now());
        // Has to come between finish_sample, which is handed s.out, and the snapshot, or the
        // record would be built from the previous step's outputs.
        s.sources.lan_api = s.out.lan_api;
        s.sources.routing = s.out.routing;
        s.sources.route_preview = s.out.route_preview;
        // The time passed here is a constant, while finish_sample above gets the real clocks.
        auto snapshot = daemon::make_status_snapshot(s.sources, tree().root, true, false, 1'700'000'000);
        benchmark::DoNotOptimize(map);
        benchmark::DoNotOptimize(snapshot);
    }
}

void device_sample(benchmark::State& state) {
    telemetry::GpuWatch watch(tree_settings());
    for (auto _ : state) benchmark::DoNotOptimize(watch.sample());
}

void plain_reads(benchmark::State& state) {
    const Tree& t = tree();
    // Larger than any fixture file, so a single fread takes each one whole. A file that can't be
    // opened is skipped without failing the run, which would make the baseline look cheaper.
    char buf[4096];
    for (auto _ : state) {
        for (const fs::path& p : t.files) {
            std::FILE* f = std::fopen(p.c_str(), "rb");
            if (!f) continue;
            benchmark::DoNotOptimize(std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
    }
}

BENCHMARK(telemetry_step)->Name("telemetry/step")->Unit(benchmark::kMicrosecond);
BENCHMARK(device_sample)->Name("telemetry/device_sample")->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_reads)->Name("telemetry/plain_reads")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    strell_bench::print_ratio_us(collect.runs, "telemetry step", "telemetry/step", "telemetry/plain_reads");
    strell_bench::print_ratio_us(collect.runs, "device sample only", "telemetry/device_sample",
                                 "telemetry/plain_reads");
    // With an error code remove_all doesn't throw on a file system error, so a failed cleanup
    // leaves the printed results and the exit status as they are.
    std::error_code ec;
    fs::remove_all(tree().root, ec);
    return 0;
}
