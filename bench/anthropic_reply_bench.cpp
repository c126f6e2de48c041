// What translating a streamed chat-completions reply into Anthropic events
// costs per chunk, beside passing the same chunks on untouched (the relay's
// copy of each piece), in the same run. Prints:
//
//   anthropic translated chunk: V us (baseline B us, ratio R)
//   anthropic translated chunk processor time: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/collect_runs.hpp"
#include "core/serve/anthropic/reply.hpp"

namespace {

namespace an = strell_core::serve::anthropic;

constexpr int kChunks = 500;

// One reply: 500 small text chunks as a provider streams them, each its own
// piece, then the usage chunk and "[DONE]".
const std::vector<std::string>& reply_pieces() {
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> p;
        for (int i = 0; i < kChunks; ++i)
            p.push_back(R"(data: {"id":"chatcmpl-8x","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":"word )" +
                        std::to_string(i) + R"( "},"finish_reason":null}]})" + "\n\n");
        p.push_back(R"(data: {"id":"chatcmpl-8x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":500}})"
                    "\n\n");
        p.push_back("data: [DONE]\n\n");
        return p;
    }();
    return pieces;
}

void translated(benchmark::State& state) {
    const auto& pieces = reply_pieces();
    std::string out;
    for (auto _ : state) {
        an::AnthropicReplyStream stream("claude-x", true);
        for (const auto& piece : pieces) {
            out.clear();
            stream.chunk(piece, out);
            benchmark::DoNotOptimize(out.data());
        }
        out.clear();
        stream.end(out);
        benchmark::DoNotOptimize(out.data());
    }
}

void passed_on(benchmark::State& state) {
    const auto& pieces = reply_pieces();
    std::string out;
    for (auto _ : state) {
        for (const auto& piece : pieces) {
            out.clear();
            out.append(piece);
            benchmark::DoNotOptimize(out.data());
        }
    }
}

BENCHMARK(translated)->Name("anthropic/translated")->MinTime(1.0);
BENCHMARK(passed_on)->Name("anthropic/passed_on")->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    const double per_reply = static_cast<double>(reply_pieces().size());
    // Elapsed time, and processor time, which other load on the machine
    // disturbs less.
    auto per_chunk_us = [&](const std::string& name, bool cpu) {
        const auto& r = collect.runs.at(name);
        const double total = cpu ? r.cpu_accumulated_time : r.real_accumulated_time;
        return total / static_cast<double>(r.iterations) / per_reply * 1e6;
    };
    if (collect.runs.count("anthropic/translated") && collect.runs.count("anthropic/passed_on")) {
        for (const bool cpu : {false, true}) {
            const double t = per_chunk_us("anthropic/translated", cpu), b = per_chunk_us("anthropic/passed_on", cpu);
            std::printf("anthropic translated chunk%s: %.3f us (baseline %.3f us, ratio %.1f)\n",
                        cpu ? " processor time" : "", t, b, t / b);
        }
    }
    benchmark::Shutdown();
    return 0;
}
