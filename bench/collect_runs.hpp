#pragma once
// The console table of a benchmark program, keeping each run's figures for
// the summary lines printed after it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace strell_bench {

class CollectRuns : public benchmark::ConsoleReporter {
public:
    // No colours: the summary lines after the table must start clean.
    CollectRuns() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const auto& r : reports) runs[r.run_name.function_name] = r;
        ConsoleReporter::ReportRuns(reports);
    }
};

// "label: V us (baseline B us, ratio R)" from two runs' mean real time per
// iteration; nothing when either run is missing.
inline void print_ratio_us(const std::map<std::string, benchmark::BenchmarkReporter::Run>& runs, const char* label,
                           const std::string& measured, const std::string& baseline) {
    if (!runs.count(measured) || !runs.count(baseline)) return;
    const auto us = [&](const std::string& name) {
        const auto& r = runs.at(name);
        return r.real_accumulated_time / static_cast<double>(r.iterations) * 1e6;
    };
    const double v = us(measured), b = us(baseline);
    std::printf("%s: %.2f us (baseline %.2f us, ratio %.2f)\n", label, v, b, v / b);
}

}  // namespace strell_bench
