#pragma once
// Shared by the benchmark programs: a console reporter that also remembers each benchmark's
// items-per-second rate (the median when repetitions are aggregated), for the closing RATIO lines.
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

}  // namespace kiv::bench
