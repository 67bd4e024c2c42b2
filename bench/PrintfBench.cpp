#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/string/Printf.h"

namespace {

// A typical log line: two texts and a number. Bare "%s" and "%d" skip glibc, so the padded
// form shows the cost of one glibc call per conversion.
constexpr const char* kLogFormat = "%s - %s (%d)";
constexpr const char* kPaddedFormat = "%-12s - %.40s (%5d)";
constexpr const char* kWhat = "Downloading";
constexpr const char* kWhere = "data/archive_0003.pak";

template <const char* const& Format>
void Ours(benchmark::State& state) {
    char buffer[1024];
    int n = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes += Quillmar::String::Printf(buffer, sizeof buffer, Format, kWhat, kWhere, n++);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

template <const char* const& Format>
void Peer(benchmark::State& state) {
    char buffer[1024];
    int n = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes += size_t(std::snprintf(buffer, sizeof buffer, Format, kWhat, kWhere, n++));
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_FormatLog_Ours(benchmark::State& state) {
    Ours<kLogFormat>(state);
}
void BM_FormatLog_Peer(benchmark::State& state) {
    Peer<kLogFormat>(state);
}
void BM_FormatPadded_Ours(benchmark::State& state) {
    Ours<kPaddedFormat>(state);
}
void BM_FormatPadded_Peer(benchmark::State& state) {
    Peer<kPaddedFormat>(state);
}
BENCHMARK(BM_FormatLog_Ours);
BENCHMARK(BM_FormatLog_Peer);
BENCHMARK(BM_FormatPadded_Ours);
BENCHMARK(BM_FormatPadded_Peer);

}  // namespace
