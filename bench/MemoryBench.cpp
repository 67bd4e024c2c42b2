// One allocation and its free per iteration, through the allocator chain and through glibc
// directly. The second argument is the thread count, so that the 1- and 4-thread runs of one
// size keep separate ratio lines.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/memory/Memory.h"

namespace {

void BM_Alloc_Ours(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = nullptr;
        Quillmar::Memory::Alloc(size, 0, &block);
        benchmark::DoNotOptimize(block);
        Quillmar::Memory::Free(block);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Alloc_Peer(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b, int threads) {
    for (int64_t size : {16, 64, 256, 1024, 4096}) b->Args({size, threads});
    b->Threads(threads)->UseRealTime();
}
void OneThread(benchmark::internal::Benchmark* b) {
    Sizes(b, 1);
}
void FourThreads(benchmark::internal::Benchmark* b) {
    Sizes(b, 4);
}

BENCHMARK(BM_Alloc_Ours)->Apply(OneThread);
BENCHMARK(BM_Alloc_Peer)->Apply(OneThread);
BENCHMARK(BM_Alloc_Ours)->Apply(FourThreads);
BENCHMARK(BM_Alloc_Peer)->Apply(FourThreads);

}  // namespace
