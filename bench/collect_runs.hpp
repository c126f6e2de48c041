#pragma once
// The console table of a benchmark program, keeping each run's figures for
// the summary lines printed after it.

#include <benchmark/benchmark.h>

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

}  // namespace strell_bench
