#pragma once
// The console report as usual, and the best value of one rate counter of each
// benchmark ("bytes_per_second", "items_per_second") kept, so that main() can
// print ratios between runs measured in the same process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string counter) : ConsoleReporter(OO_Tabular), counter_(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto it = run.counters.find(counter_);
            if (it == run.counters.end()) continue;
            double& top = best[run.run_name.function_name + "/" + run.run_name.args];
            top = std::max(top, double(it->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "<function>/<args>" → the best rate seen.
    std::map<std::string, double> best;

private:
    std::string counter_;
};

}  // namespace orvane::bench
