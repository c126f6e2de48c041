// The swap watcher's hot paths, each beside a baseline from the same run:
//   - 10,000 modelStatus lines of llama-swap's event stream, split into
//     lines and parsed, against only finding the lines' ends;
//   - the offload scan of a ready model's 10 MiB server log whose offload
//     line comes last, against reading the file with plain 64 KiB reads.
//
// Prints, after Google Benchmark's own table:
//   status lines 10000: V us (baseline B us, ratio R)
//   offload scan 10 MiB: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/collect_runs.hpp"
#include "core/engines/llm/watch.hpp"

namespace fs = std::filesystem;
namespace ellm = strell_core::engines::llm;

namespace {

const std::string& stream_bytes() {
    static const std::string bytes = [] {
        std::string out;
        for (int i = 0; i < 10000; ++i) {
            const std::string id = "model-" + std::to_string(i % 7);
            const char* state = i % 3 == 0 ? "starting" : i % 3 == 1 ? "ready" : "stopped";
            out += "data: {\"type\":\"modelStatus\",\"data\":\"[{\\\"id\\\":\\\"" + id + "\\\",\\\"state\\\":\\\"" +
                   state + "\\\"},{\\\"id\\\":\\\"other\\\",\\\"state\\\":\\\"ready\\\"}]\"}\n\n";
        }
        return out;
    }();
    return bytes;
}

void status_lines(benchmark::State& state) {
    const std::string& bytes = stream_bytes();
    for (auto _ : state) {
        ellm::StreamLines lines(1024 * 1024);
        std::size_t parsed = 0;
        for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024) {
            lines.append(std::string_view(bytes).substr(at, 16 * 1024));
            while (auto line = lines.next())
                if (ellm::parse_model_status_line(*line)) ++parsed;
        }
        benchmark::DoNotOptimize(parsed);
    }
}

void line_ends_only(benchmark::State& state) {
    const std::string& bytes = stream_bytes();
    for (auto _ : state) {
        std::size_t count = 0;
        for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) ++count;
        benchmark::DoNotOptimize(count);
    }
}

const fs::path& server_log() {
    static const fs::path path = [] {
        const fs::path dir = fs::temp_directory_path() / ("strell-watch-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path p = dir / "llm-model.log";
        std::ofstream out(p, std::ios::binary);
        const std::string line = "0.00.123.456 I llama_model_loader: - kv  12: some.metadata.key str = value\n";
        for (std::size_t written = 0; written < 10u * 1024 * 1024; written += line.size()) out << line;
        out << "0.00.200.000 I load_tensors: offloaded 20/33 layers to GPU\n";
        return p;
    }();
    return path;
}

void offload_scan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ellm::first_offload_line(server_log()));
}

void plain_read(benchmark::State& state) {
    std::string buf(64 * 1024, '\0');
    for (auto _ : state) {
        std::FILE* f = std::fopen(server_log().c_str(), "rb");
        while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
        }
        std::fclose(f);
        benchmark::DoNotOptimize(buf.data());
    }
}

BENCHMARK(status_lines)->Name("watch/status_lines")->Unit(benchmark::kMicrosecond);
BENCHMARK(line_ends_only)->Name("watch/line_ends")->Unit(benchmark::kMicrosecond);
BENCHMARK(offload_scan)->Name("watch/offload_scan")->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_read)->Name("watch/plain_read")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    strell_bench::print_ratio_us(collect.runs, "status lines 10000", "watch/status_lines", "watch/line_ends");
    strell_bench::print_ratio_us(collect.runs, "offload scan 10 MiB", "watch/offload_scan", "watch/plain_read");
    std::error_code ec;
    fs::remove_all(server_log().parent_path(), ec);
    benchmark::Shutdown();
    return 0;
}
