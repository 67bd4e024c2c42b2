// Runs the benchmarks as usual, then prints how each of our implementations compares with
// its peer. A pair is BM_<Group>_Ours and BM_<Group>_Peer with the same arguments; the ratio
// is the peer's time over ours, so 1.25x means ours is 25% faster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) Record(run);
    }

    void PrintRatios() const {
        bool header = false;
        for (const auto& [group, times] : times_) {
            if (times.first <= 0 || times.second <= 0) continue;
            if (!header) {
                std::printf("\n%-40s %s\n", "Ours vs peer (peer time / our time)", "ratio");
                header = true;
            }
            std::printf("%-40s %.2fx\n", group.c_str(), times.second / times.first);
        }
        std::fflush(stdout);
    }

private:
    void Record(const Run& run) {
        if (run.error_occurred) return;
        // With repetitions, the mean stands for the pair; otherwise the single run does.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") return;
        std::string name = run.run_name.function_name;
        bool ours = EndsWith(name, "_Ours");
        if (!ours && !EndsWith(name, "_Peer")) return;
        name.resize(name.size() - 5);
        if (name.rfind("BM_", 0) == 0) name.erase(0, 3);
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
        double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        auto& slot = times_[name];
        (ours ? slot.first : slot.second) = seconds;
    }

    static bool EndsWith(const std::string& text, const char* suffix) {
        std::string s(suffix);
        return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
    }

    std::map<std::string, std::pair<double, double>> times_;  // ours, peer
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
