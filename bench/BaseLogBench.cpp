#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log/Log.h"
#include "base/time/Time.h"

namespace {

// One base-log line against the same line written by fprintf: the time stamp, then a typical
// message whose number is padded so that every line has the same length. Both files are in
// /tmp, opened for appending, and cut back to empty now and then so the run stays small.
constexpr const char* kWhat = "Repairing";
constexpr const char* kWhere = "data/archive_0003.pak";
constexpr int kNumberRange = 100000;
constexpr int kLinesBetweenCuts = 1 << 16;
constexpr size_t kStampLength = 14;  // "hh:mm:ss.ffff "

std::string BenchPath(const char* who) {
    return "/tmp/base-log-bench-" + std::to_string(getpid()) + "-" + who + ".log";
}

int64_t LineLength() {
    char text[256];
    return int64_t(kStampLength) +
           std::snprintf(text, sizeof text, "%s - %s (%5d)\n", kWhat, kWhere, 0);
}

void BM_BaseLogLine_Ours(benchmark::State& state) {
    const std::string path = BenchPath("ours");
    int n = 0;
    for (auto _ : state) {
        Quillmar::Log::Printf(0, path.c_str(), "%s - %s (%5d)\n", kWhat, kWhere, n % kNumberRange);
        if (++n % kLinesBetweenCuts == 0) benchmark::DoNotOptimize(truncate(path.c_str(), 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * LineLength());
    Quillmar::Log::CloseIdleFiles(true);
    unlink(path.c_str());
}

void BM_BaseLogLine_Peer(benchmark::State& state) {
    const std::string path = BenchPath("peer");
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        state.SkipWithError("cannot open the peer's file");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        Quillmar::Time::Calendar now{};
        Quillmar::Time::ToCalendar(Quillmar::Time::Now(), &now);
        std::fprintf(file, "%02d:%02d:%02d.%04d %s - %s (%5d)\n", now.hour, now.minute, now.second,
                     now.nanosecond / 100000, kWhat, kWhere, n % kNumberRange);
        if (++n % kLinesBetweenCuts == 0) benchmark::DoNotOptimize(truncate(path.c_str(), 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * LineLength());
    std::fclose(file);
    unlink(path.c_str());
}

BENCHMARK(BM_BaseLogLine_Ours);
BENCHMARK(BM_BaseLogLine_Peer);

}  // namespace
