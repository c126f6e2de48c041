// Model facts and llama-swap's configuration, each beside a baseline from the
// same run:
//   - read_gguf_facts on a sparse 8 GiB model whose metadata holds a
//     150,000-entry string array and large float arrays, cold (the file's
//     write time moved before every read) and cached, against reading the
//     metadata's bytes with plain 8 KiB reads and against the two metadata
//     calls the cache check makes;
//   - build_swap_config for 1 and 32 models, against writing the same
//     document from a parsed tree.
//
// Prints, after Google Benchmark's own table:
//   gguf facts cold: V us (baseline B us, ratio R)
//   gguf facts cached: V us (baseline B us, ratio R)
//   swap config 1 model: V us (baseline B us, ratio R)
//   swap config 32 models: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/collect_runs.hpp"
#include "core/engines/gguf.hpp"
#include "core/engines/llm/config.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "tests/support/gguf_builder.hpp"

namespace fs = std::filesystem;
using namespace strell_core;

namespace {

constexpr std::uint64_t kModelBytes = 8ull << 30;

struct Model {
    fs::path dir;
    fs::path file;
    std::uint64_t metadata_bytes = 0;  // up to the float arrays, which the reader seeks past
};

Model& model() {
    static Model m = [] {
        Model out;
        out.dir = fs::temp_directory_path() / ("strell-bench-" + std::to_string(::getpid()));
        fs::create_directories(out.dir);
        out.file = out.dir / "big.gguf";
        strell_test_support::GgufBuilder b;
        b.text("general.architecture", "llama").u32("llama.block_count", 48).u32("llama.attention.head_count", 32)
            .u32("llama.attention.head_count_kv", 8).u32("llama.embedding_length", 4096)
            .u64("llama.context_length", 131072).string_array("tokenizer.ggml.tokens", 150000, 12);
        out.metadata_bytes = b.bytes().size();
        b.f32_array("tokenizer.ggml.scores", 150000).f32_array("llama.rope.freqs", 4096);
        b.write(out.file);
        fs::resize_file(out.file, kModelBytes);
        return out;
    }();
    return m;
}

void gguf_cold(benchmark::State& state) {
    const Model& m = model();
    auto t = fs::last_write_time(m.file);
    for (auto _ : state) {
        state.PauseTiming();
        t += std::chrono::seconds(1);
        fs::last_write_time(m.file, t);
        state.ResumeTiming();
        benchmark::DoNotOptimize(engines::gguf::read_gguf_facts(m.file));
    }
}

void gguf_plain_read(benchmark::State& state) {
    const Model& m = model();
    std::vector<char> buf(8192);
    for (auto _ : state) {
        std::FILE* f = std::fopen(m.file.c_str(), "rb");
        std::uint64_t left = m.metadata_bytes;
        while (left > 0) {
            const std::size_t got = std::fread(buf.data(), 1, std::min<std::uint64_t>(left, buf.size()), f);
            if (got == 0) break;
            left -= got;
        }
        std::fclose(f);
        benchmark::DoNotOptimize(buf.data());
    }
}

void gguf_cached(benchmark::State& state) {
    const Model& m = model();
    (void)engines::gguf::read_gguf_facts(m.file);
    for (auto _ : state) benchmark::DoNotOptimize(engines::gguf::read_gguf_facts(m.file));
}

void gguf_stat_only(benchmark::State& state) {
    const Model& m = model();
    for (auto _ : state) {
        std::error_code ec;
        benchmark::DoNotOptimize(fs::file_size(m.file, ec));
        benchmark::DoNotOptimize(fs::last_write_time(m.file, ec));
    }
}

engines::llm::SwapConfigInputs inputs(int count) {
    engines::llm::SwapConfigInputs in;
    in.data_root = model().dir;
    in.resident_capacity = static_cast<std::uint32_t>(count);
    for (int i = 0; i < count; ++i) {
        state::LanguageModel lm;
        lm.pipeline_id = "pipeline-" + std::to_string(i);
        lm.model_name = "model-" + std::to_string(i) + ".gguf";
        lm.serving = state::Serving{"alias " + std::to_string(i), {}};
        in.ports[lm.serving->alias] = static_cast<std::uint16_t>(8200 + i);
        in.context_plan[lm.pipeline_id] = 32768;
        in.settings[lm.pipeline_id] = {std::nullopt, i % 2 == 0, i == 0};
        in.pipelines.push_back(std::move(lm));
    }
    return in;
}

void swap_config(benchmark::State& state) {
    const auto in = inputs(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(engines::llm::build_swap_config(in));
}

void swap_config_writer_only(benchmark::State& state) {
    const auto in = inputs(static_cast<int>(state.range(0)));
    const auto tree = json::parse_value(*engines::llm::build_swap_config(in));
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(*tree, true));
}

BENCHMARK(gguf_cold)->Name("gguf/cold")->Unit(benchmark::kMicrosecond);
BENCHMARK(gguf_plain_read)->Name("gguf/plain_read")->Unit(benchmark::kMicrosecond);
BENCHMARK(gguf_cached)->Name("gguf/cached")->Unit(benchmark::kMicrosecond);
BENCHMARK(gguf_stat_only)->Name("gguf/stat_only")->Unit(benchmark::kMicrosecond);
BENCHMARK(swap_config)->Name("swap/build")->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(swap_config_writer_only)->Name("swap/writer")->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

// Keeps each run's figures for the summary lines.
class Collect : public benchmark::ConsoleReporter {
public:
    Collect() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const auto& r : reports) runs[r.benchmark_name()] = r;
        ConsoleReporter::ReportRuns(reports);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    const auto line = [&](const char* label, const std::string& measured, const std::string& baseline) {
        strell_bench::print_ratio_us(collect.runs, label, measured, baseline);
    };
    line("gguf facts cold", "gguf/cold", "gguf/plain_read");
    line("gguf facts cached", "gguf/cached", "gguf/stat_only");
    line("swap config 1 model", "swap/build/1", "swap/writer/1");
    line("swap config 32 models", "swap/build/32", "swap/writer/32");
    std::error_code ec;
    fs::remove_all(model().dir, ec);
    benchmark::Shutdown();
    return 0;
}
