// Saving a full analytics queue, which a telemetry tick may do every time:
//   - building state/analytics.json for 5000 events and writing it whole;
//   - against writing the same bytes to the same place with a plain write,
//     and with the durable replace every state file gets (a temporary file
//     flushed to disk, renamed over the target, the folder flushed), which
//     leaves the building as the difference.
//
// Prints, after Google Benchmark's own table:
//   analytics save (5000 events): V us (baseline B us, ratio R)
//   analytics build only: V us (baseline B us, ratio R)
//   analytics save against a durable write: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/collect_runs.hpp"
#include "core/settings/paths.hpp"
#include "core/telemetry/analytics.hpp"

namespace fs = std::filesystem;
using namespace strell_core;

namespace {

const fs::path& bench_root() {
    static const fs::path root = fs::temp_directory_path() / ("strell-analytics-bench-" + std::to_string(::getpid()));
    return root;
}

// 5000 events shaped like the gateway's request events.
const telemetry::AnalyticsState& full_queue() {
    static const telemetry::AnalyticsState state = [] {
        telemetry::AnalyticsState s;
        s.device = "d1";
        for (int i = 0; i < 5000; ++i) {
            boost::json::object p;
            p["request_id"] = telemetry::new_event_id();
            p["config_version"] = 12;
            p["destination_type"] = "cloud";
            p["provider"] = "anthropic";
            p["outcome"] = "succeeded";
            p["duration_ms"] = 1234 + i;
            telemetry::push_analytics_event(s, telemetry::new_analytics_event("inference_request_finished",
                                                                              std::chrono::system_clock::now(), p),
                                            3);
        }
        return s;
    }();
    return state;
}

void save(benchmark::State& state) {
    const auto& s = full_queue();
    for (auto _ : state) telemetry::save_analytics_state(s, bench_root());
}

void build_only(benchmark::State& state) {
    const auto& s = full_queue();
    for (auto _ : state) benchmark::DoNotOptimize(telemetry::write_analytics_state(s));
}

void plain_write(benchmark::State& state) {
    const std::string bytes = telemetry::write_analytics_state(full_queue());
    const fs::path target = paths::analytics_file(bench_root());
    fs::create_directories(target.parent_path());
    for (auto _ : state) {
        std::FILE* f = std::fopen(target.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

void durable_write(benchmark::State& state) {
    const std::string bytes = telemetry::write_analytics_state(full_queue());
    const fs::path target = paths::analytics_file(bench_root());
    const fs::path temp = target.string() + ".bench.tmp";
    fs::create_directories(target.parent_path());
    for (auto _ : state) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
            state.SkipWithError("durable write failed");
        if (fd >= 0) ::close(fd);
        std::rename(temp.c_str(), target.c_str());
        const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}

BENCHMARK(save)->Name("analytics/save")->Unit(benchmark::kMicrosecond);
BENCHMARK(build_only)->Name("analytics/build")->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_write)->Name("analytics/plain_write")->Unit(benchmark::kMicrosecond);
BENCHMARK(durable_write)->Name("analytics/durable_write")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    strell_bench::print_ratio_us(collect.runs, "analytics save (5000 events)", "analytics/save", "analytics/plain_write");
    strell_bench::print_ratio_us(collect.runs, "analytics build only", "analytics/build", "analytics/plain_write");
    strell_bench::print_ratio_us(collect.runs, "analytics save against a durable write", "analytics/save",
                                 "analytics/durable_write");
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
    return 0;
}
