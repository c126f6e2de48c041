// What taking a coding tool's request body apart costs with the ceilings that
// keep a body of tiny values from building many times its size, beside a
// plain parse into an arena of twice the text (what the gateway did before),
// in the same run, for bodies of 20 KB, 200 KB and 2 MB. Prints:
//
//   request body parse 200 KB: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "bench/collect_runs.hpp"
#include "core/json/body.hpp"
#include "core/json/node.hpp"
#include "tests/support/coding_bodies.hpp"

namespace request_body_bench {

namespace bjson = boost::json;

const std::string& body_of(std::int64_t kb) {
    static std::map<std::int64_t, std::string> made;
    auto& text = made[kb];
    if (text.empty())
        text = strell_test_support::coding_tool_body(strell_test_support::CodingApi::Messages, static_cast<std::size_t>(kb) * 1000);
    return text;
}

// Room without end, as a request's share with the budget free.
struct Unbounded final : strell_core::json::RoomKeeper {
    bool take(std::size_t) noexcept override { return true; }
};

void bounded(benchmark::State& state, std::int64_t kb) {
    const std::string& text = body_of(kb);
    Unbounded room;
    for (auto _ : state) {
        auto parsed = strell_core::json::parse_body(text, &room);
        benchmark::DoNotOptimize(parsed);
    }
}

void plain(benchmark::State& state, std::int64_t kb) {
    const std::string& text = body_of(kb);
    for (auto _ : state) {
        bjson::error_code ec;
        bjson::value parsed = bjson::parse(text, ec, bjson::make_shared_resource<bjson::monotonic_resource>(2 * text.size()),
                                           strell_core::json::kBodyParseOptions);
        benchmark::DoNotOptimize(parsed);
    }
}

constexpr std::int64_t kSizes[] = {20, 200, 2000};

}  // namespace request_body_bench

int main(int argc, char** argv) {
    using namespace request_body_bench;
    for (const std::int64_t kb : kSizes) {
        benchmark::RegisterBenchmark(("body/bounded/" + std::to_string(kb)).c_str(), bounded, kb)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("body/plain/" + std::to_string(kb)).c_str(), plain, kb)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    for (const std::int64_t kb : kSizes) {
        const std::string label = "request body parse " + std::to_string(kb) + " KB";
        strell_bench::print_ratio_us(collect.runs, label.c_str(), "body/bounded/" + std::to_string(kb),
                                     "body/plain/" + std::to_string(kb));
    }
    return 0;
}
