// The main of every benchmark program: runs the registered benchmarks as usual, then prints
// each comparison the program names as the time of our operation over the time of its baseline,
// both from this run, beside the ratio that must not be exceeded (the floor) and the one aimed
// at (the goal). With --benchmark_repetitions the ratio is taken between medians; add
// --benchmark_enable_random_interleaving on a shared machine, so that a burst of load falls
// on both sides alike.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zephra::bench {

struct Comparison {
  std::string what;
  std::string ours;                   // a benchmark's name as reported, e.g. "BM_Seal/4096"
  std::vector<std::string> baseline;  // the benchmarks whose times add up to the baseline
  double floor;  // 0: a ratio that is only reported (one that must stay the same across sizes, say)
  double goal;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Comparison> comparisons)
      : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    benchmark::ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Times& t = times_[run.run_name.str()];
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") t.median = ns;
      } else {
        t.samples.push_back(ns);
      }
    }
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    bool header = false;
    for (const Comparison& c : comparisons_) {
      double ours = 0, baseline = 0;
      if (!timeOf(c.ours, ours)) continue;
      bool complete = true;
      for (const std::string& b : c.baseline) {
        double t = 0;
        complete = complete && timeOf(b, t);
        baseline += t;
      }
      if (!complete || baseline <= 0) continue;
      if (!header) {
        out << "\nours / baseline, same run" << (repeated_ ? " (medians)" : "") << ":\n";
        header = true;
      }
      const double ratio = ours / baseline;
      char line[256];
      if (c.floor > 0) {
        std::snprintf(line, sizeof line, "  %-72s %6.2f   floor %.2f  goal %.2f%s\n", c.what.c_str(), ratio,
                      c.floor, c.goal, ratio > c.floor ? "   ABOVE THE FLOOR" : "");
      } else {
        std::snprintf(line, sizeof line, "  %-72s %6.2f\n", c.what.c_str(), ratio);
      }
      out << line;
    }
  }

 private:
  struct Times {
    double median = -1;
    std::vector<double> samples;
  };

  bool timeOf(const std::string& name, double& ns) {
    auto it = times_.find(name);
    if (it == times_.end()) return false;
    Times& t = it->second;
    if (t.median >= 0) {
      ns = t.median;
      repeated_ = true;
      return true;
    }
    if (t.samples.empty()) return false;
    std::vector<double> s = t.samples;
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2), s.end());
    ns = s[s.size() / 2];
    repeated_ = repeated_ || s.size() > 1;
    return true;
  }

  std::vector<Comparison> comparisons_;
  std::map<std::string, Times> times_;
  bool repeated_ = false;
};

inline int runComparing(int argc, char** argv, std::vector<Comparison> comparisons) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zephra::bench
