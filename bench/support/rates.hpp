#pragma once
// Shared by the benchmark programs: a console reporter that also remembers each benchmark's
// items-per-second rate (the median when repetitions are aggregated), for the closing RATIO lines.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kiv::bench {

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates_[key(r.run_name)] = it->second.value;
        }
    }

    // The rate of a benchmark by name: "BM_Seal/0", "BM_Poll/real_time"; 0 when it did not run.
    double rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second;
    }

private:
    // The name without the repetition and iteration parts, so aggregated and plain runs read alike.
    static std::string key(const benchmark::BenchmarkName& n) {
        std::string k = n.function_name;
        for (const std::string* part : {&n.args, &n.time_type, &n.threads})
            if (!part->empty()) k += "/" + *part;
        return k;
    }

    std::map<std::string, double> rates_;
};

// Runs the benchmarks the command line selects into `reporter`; false on an unknown argument.
inline bool run_benchmarks(int argc, char** argv, RateReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

// As run_benchmarks, with the repetitions of all benchmarks interleaved in random order: on a
// shared machine a change of load then falls on both sides of a comparison alike.
inline bool run_benchmarks_interleaved(int argc, char** argv, RateReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    return run_benchmarks(static_cast<int>(args.size()), args.data(), reporter);
}

// One comparison: the RATIO name and the two benchmark names, ours and the baseline.
struct Comparison {
    std::string ratio, ours, base;
};

// Prints both rates of every comparison, then one "RATIO <name> <ours / base>" line each (as the
// last lines); a comparison whose baseline did not run gets no RATIO line.
inline void print_ratios(const RateReporter& r, const std::vector<Comparison>& cs) {
    for (const auto& c : cs) std::printf("%s: %.0f/s, %s: %.0f/s\n", c.ours.c_str(), r.rate(c.ours), c.base.c_str(), r.rate(c.base));
    for (const auto& c : cs) {
        if (const double base = r.rate(c.base); base > 0) std::printf("RATIO %s %.3f\n", c.ratio.c_str(), r.rate(c.ours) / base);
    }
}

}  // namespace kiv::bench
