#pragma once

// Google Benchmark set up for comparisons on a shared machine, and a console
// reporter that also keeps every benchmark's median CPU time per
// iteration, for the closing lines a benchmark prints after the table (CPU
// time, as other work shares the machine).

#include <algorithm>
#include <map>
#include <initializer_list>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      Times& t = times_[run.run_name.function_name];
      if (run.run_type == Run::RT_Iteration) t.rounds.push_back(run.GetAdjustedCPUTime());
      // Only the aggregates arrive when the console shows only them.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") t.median = run.GetAdjustedCPUTime();
    }
  }

  // The median CPU ns per iteration over the repetitions; 0 when the
  // benchmark did not run.
  double medianNs(const std::string& name) const {
    const auto it = times_.find(name);
    if (it == times_.end()) return 0;
    const Times& t = it->second;
    if (t.median > 0 || t.rounds.empty()) return t.median;
    std::vector<double> v = t.rounds;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  struct Times {
    std::vector<double> rounds;
    double median = 0;
  };
  std::map<std::string, Times> times_;
};

// Initializes Google Benchmark with several rounds in random interleaving,
// so that a change in the machine's load hits every benchmark alike; options
// given on the command line come later and win. False for an unknown option.
inline bool initializeInterleaved(int argc, char** argv) {
  std::string repetitions = "--benchmark_repetitions=15";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string minTime = "--benchmark_min_time=0.2";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), minTime.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}
