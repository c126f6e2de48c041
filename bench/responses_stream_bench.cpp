// The Responses translation of a streamed chat reply against the same reply
// relayed untranslated, in the same run: 500 small chat chunks, one piece
// each, as a destination streams them.
//
// Prints, after Google Benchmark's own table:
//   responses translation per chunk: V us (baseline B us, ratio R)
// where the baseline is the untranslated relay's own work on the pieces (a
// copy into the reply), so V - B is what the translation adds per chunk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/serve/responses/reply.hpp"

namespace {

namespace rs = strell_core::serve::responses;

constexpr std::size_t kChunks = 500;

std::vector<std::string> chat_pieces() {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < kChunks; ++i)
        pieces.push_back(
            R"(data: {"id":"chatcmpl-7a1f","object":"chat.completion.chunk","created":1700000000,"model":"qwen3",)"
            R"("choices":[{"index":0,"delta":{"content":"word )" + std::to_string(i) + R"( "},"finish_reason":null}]})" "\n\n");
    pieces.push_back(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":500}})" "\n\n");
    pieces.push_back("data: [DONE]\n\n");
    return pieces;
}

const std::vector<std::string>& pieces() {
    static const std::vector<std::string> p = chat_pieces();
    return p;
}

void translated(benchmark::State& state) {
    for (auto _ : state) {
        rs::ResponsesReplyStream stream({"qwen3", {}}, true, "resp_bench");
        std::size_t bytes = 0;
        for (const auto& piece : pieces()) {
            std::string out;
            stream.chunk(piece, out);
            bytes += out.size();
        }
        std::string out;
        stream.end(out);
        benchmark::DoNotOptimize(bytes += out.size());
    }
}

void untranslated(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& piece : pieces()) {
            std::string out(piece);
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::DoNotOptimize(bytes);
    }
}

}  // namespace

BENCHMARK(translated)->Unit(benchmark::kMicrosecond);
BENCHMARK(untranslated)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Keep : benchmark::ConsoleReporter {
        Keep() : ConsoleReporter(OO_Tabular) {}
        double translated_s = 0, untranslated_s = 0;
        void ReportRuns(const std::vector<Run>& reports) override {
            for (const auto& r : reports) {
                const double per = r.real_accumulated_time / static_cast<double>(r.iterations);
                if (r.run_name.function_name == "translated") translated_s = per;
                if (r.run_name.function_name == "untranslated") untranslated_s = per;
            }
            ConsoleReporter::ReportRuns(reports);
        }
    } keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    const double chunks = static_cast<double>(pieces().size());
    const double v = keep.translated_s / chunks * 1e6, b = keep.untranslated_s / chunks * 1e6;
    if (v > 0 && b > 0)
        std::printf("responses translation per chunk: %.2f us (baseline %.2f us, ratio %.1f)\n", v, b, v / b);
    benchmark::Shutdown();
    return 0;
}
