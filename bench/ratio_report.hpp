// Prints, after the usual table, each benchmark's time as a ratio to a floor benchmark run in
// the same process: the machine is shared and noisy, so only ratios compare across runs.
//   int main(int argc, char** argv) {
//     return bench::run_with_ratios(argc, argv, {{"BM_TrafficCycle", "BM_TrafficMapRead"}});
//   }
// A pair matches runs by argument: "BM_TrafficCycle/1000" against "BM_TrafficMapRead/1000".
// With --benchmark_repetitions=N every repetition gives its own ratio, and the range is shown.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RatioPair {
  std::string measured;  // benchmark name without its arguments
  std::string floor;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // A fixed iteration count is part of the name, not of the arguments: leave it out.
      std::string name = run.run_name.str();
      if (const auto fixed = name.find("/iterations:"); fixed != std::string::npos) {
        name.erase(fixed, name.find('/', fixed + 1) - fixed);
      }
      times_[name].push_back(run.GetAdjustedRealTime());
    }
  }

  void print_ratios(const std::vector<RatioPair>& pairs) const {
    for (const RatioPair& pair : pairs) {
      for (const auto& [name, measured] : times_) {
        if (name.rfind(pair.measured, 0) != 0) continue;
        const std::string args = name.substr(pair.measured.size());
        if (!args.empty() && args[0] != '/') continue;
        const auto floor = times_.find(pair.floor + args);
        if (floor == times_.end()) continue;
        std::vector<double> ratios;
        const std::size_t n = std::min(measured.size(), floor->second.size());
        for (std::size_t i = 0; i < n; ++i) ratios.push_back(measured[i] / floor->second[i]);
        if (ratios.empty()) continue;
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("ratio %s / %s%s: %.2fx", pair.measured.c_str(), pair.floor.c_str(),
                    args.c_str(), *low);
        if (ratios.size() > 1) std::printf(" to %.2fx (%zu runs)", *high, ratios.size());
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
