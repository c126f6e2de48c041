// What noting the calling app costs a gateway request, once the app is in
// used.json (every request after its first):
//   - on the request's path: the User-Agent test and the start of the
//     detached note, against copying the header, which every request does
//     anyway when its context is built;
//   - the detached note itself on the pool: the check that finds the app
//     already there, against one stat of used.json.
//
// Prints, after Google Benchmark's own table:
//   note_app_used per request: V us (baseline B us, ratio R)
//   app use note, app already noted: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/collect_runs.hpp"
#include "core/connect/used.hpp"

namespace fs = std::filesystem;
using namespace strell_core;

namespace {

constexpr std::string_view kHeader = "opencode/0.15.3 (linux 6.1.0; x86_64) ai-sdk/provider-utils/3.0.9";

const fs::path& bench_folder() {
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("strell-app-use-bench-" + std::to_string(::getpid())) / "connect";
        (void)connect::record_app_use(f, "opencode", 1700000000);
        connect::set_used_record_folder(f);
        return f;
    }();
    return folder;
}

// Waits until every pool thread is idle, so that notes queued by one batch
// don't pile up under the next.
void drain(runtime::BlockingPool& pool) {
    while (pool.idle_count() < pool.thread_count()) std::this_thread::yield();
}

void note(benchmark::State& state) {
    bench_folder();
    runtime::BlockingPool pool;
    std::size_t n = 0;
    for (auto _ : state) {
        connect::note_app_used(kHeader, pool);
        if (++n % 64 == 0) {
            state.PauseTiming();
            drain(pool);
            state.ResumeTiming();
        }
    }
    drain(pool);
}

void copy_header(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy(kHeader);
        benchmark::DoNotOptimize(copy);
    }
}

void job(benchmark::State& state) {
    const fs::path& folder = bench_folder();
    for (auto _ : state) connect::record_app_use_job(folder, "opencode");
}

void stat_only(benchmark::State& state) {
    const fs::path file = bench_folder() / connect::kUsedFile;
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(::stat(file.c_str(), &st));
}

BENCHMARK(note)->Name("app_use/note")->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_header)->Name("app_use/copy_header")->Unit(benchmark::kMicrosecond);
BENCHMARK(job)->Name("app_use/job")->Unit(benchmark::kMicrosecond);
BENCHMARK(stat_only)->Name("app_use/stat")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    strell_bench::print_ratio_us(collect.runs, "note_app_used per request", "app_use/note", "app_use/copy_header");
    strell_bench::print_ratio_us(collect.runs, "app use note, app already noted", "app_use/job", "app_use/stat");
    std::error_code ec;
    fs::remove_all(bench_folder().parent_path(), ec);
    return 0;
}
