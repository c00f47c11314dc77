#pragma once
// Prints, after the usual table, one line per pair of benchmarks of the same run:
//   ratio <label>: ours <value> / reference <value> = <ours / reference>
// so a figure is always read beside its reference measured under the same load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchmark {
namespace internal {
// The library's own reading of --benchmark_color (auto: colour only on a terminal) and
// --benchmark_counters_tabular, which its default console reporter is made with. Exported by
// libbenchmark, though its header does not declare it.
ConsoleReporter::OutputOptions GetOutputOptions(bool force_no_color);
}  // namespace internal
}  // namespace benchmark

namespace benchratio {

struct Pair {
    std::string label;
    std::string ours;       // full benchmark name, e.g. "BM_RukdEcho/real_time/threads:32"
    std::string reference;  // the same for the reference
    std::string metric;     // "time" (real time per iteration, ns) or a counter name
};

class Reporter : public benchmark::ConsoleReporter {
public:
    explicit Reporter(std::vector<Pair> pairs)
        : ConsoleReporter(benchmark::internal::GetOutputOptions(false)), mPairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto& m = mValues[r.benchmark_name()];
            m["time"] = r.GetAdjustedRealTime() * unitToNs(r.time_unit);
            for (const auto& c : r.counters) m[c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Pair& p : mPairs) {
            double a = 0, b = 0;
            if (!find(p.ours, p.metric, &a) || !find(p.reference, p.metric, &b) || b == 0) {
                std::printf("ratio %s: not measured\n", p.label.c_str());
                continue;
            }
            const char* unit = p.metric == "time" ? " ns" : "";
            std::printf("ratio %s: ours %.6g%s / reference %.6g%s = %.3f\n", p.label.c_str(), a, unit, b, unit, a / b);
        }
        std::fflush(stdout);
    }

private:
    static double unitToNs(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }
    bool find(const std::string& name, const std::string& metric, double* v) const {
        auto it = mValues.find(name);
        if (it == mValues.end()) return false;
        auto m = it->second.find(metric);
        if (m == it->second.end()) return false;
        *v = m->second;
        return true;
    }

    std::vector<Pair> mPairs;
    std::map<std::string, std::map<std::string, double>> mValues;
};

// benchmark::Initialize must have run.
inline void runWithRatios(std::vector<Pair> pairs) {
    Reporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace benchratio
