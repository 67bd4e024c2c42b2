// Getting a piece of work started and finished on another thread: a job on an idle worker of
// the default pool against a fresh std::thread. Per item: submit (create), run an empty body,
// wait for the end, drop the record.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/thread/Thread.h"
#include "base/thread/ThreadPool.h"

namespace {

using Quillmar::Thread::ThreadRecord;

intptr_t EmptyJob(void*) {
    return 0;
}

void BM_StartWork_Ours(benchmark::State& state) {
    // Make the pool and its worker before timing: the benchmark is the idle-worker path.
    Quillmar::Thread::DefaultPool();
    for (auto _ : state) {
        ThreadRecord* job = nullptr;
        if (!Quillmar::Thread::SubmitJob(nullptr, &EmptyJob, nullptr, &job)) {
            state.SkipWithError("SubmitJob failed");
            break;
        }
        Quillmar::Thread::JoinThread(job);
        Quillmar::Thread::ReleaseThread(job);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartWork_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartWork_Peer(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([] { benchmark::DoNotOptimize(EmptyJob(nullptr)); });
        thread.join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartWork_Peer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
