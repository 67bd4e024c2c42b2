/*
 * Compares the time library's wall-clock and monotonic reads with direct clock_gettime calls. Each
 * loop reads one clock per iteration and hands the value to DoNotOptimize, so the read can't be
 * dropped, and Finish then turns the iteration count into item and byte rates. The library's
 * benchmarks call EnsureClock before their loops, which keeps that call out of the timing.
 */
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

#include "base/time/Time.h"

namespace {

using Quillmar::Time::Timestamp;

// Both sides hand back the same thing, nanoseconds as one int64, so the peer pays for its
// conversion too.
constexpr int64_t kTimestampEpochUnixSeconds = 946684800;

void Finish(benchmark::State& state) {
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof(Timestamp)));
}

void BM_Now_Ours(benchmark::State& state) {
    Quillmar::Time::EnsureClock();
    for (auto _ : state) benchmark::DoNotOptimize(Quillmar::Time::Now());
    Finish(state);
}

void BM_Now_Peer(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The epoch is subtracted in whole seconds before scaling: tv_sec 946684801 with tv_nsec 5
        // gives 1000000005.
        benchmark::DoNotOptimize((int64_t(now.tv_sec) - kTimestampEpochUnixSeconds) * 1000000000 +
                                 now.tv_nsec);
    }
    Finish(state);
}

void BM_MonotonicNs_Ours(benchmark::State& state) {
    Quillmar::Time::EnsureClock();
    for (auto _ : state) benchmark::DoNotOptimize(Quillmar::Time::MonotonicNanoseconds());
    Finish(state);
}

void BM_MonotonicNs_Peer(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
    }
    Finish(state);
}

}  // namespace

BENCHMARK(BM_Now_Ours);
BENCHMARK(BM_Now_Peer);
BENCHMARK(BM_MonotonicNs_Ours);
BENCHMARK(BM_MonotonicNs_Peer);
