// Hand-off through BlockingQueue against a plain mutex and condition-variable queue: one
// producer, one consumer, items per second.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/util/BlockingQueue.h"

namespace {

// Moves a fixed run of integers from a producer thread to the benchmark thread, once through each
// queue. Every iteration builds a new queue and thread, so the time includes starting and joining
// the producer as well as the hand-off.
constexpr int kItems = 100000;

class PlainQueue {
public:
    void Push(int item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
        }
        // Notifying after the lock is released lets the woken consumer take the mutex without
        // waiting for this thread.
        ready_.notify_one();
    }
    int Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and items pushed before the wait began, so
        // front() never sees an empty deque.
        ready_.wait(lock, [this] { return !items_.empty(); });
        int item = items_.front();
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<int> items_;
};

void BM_QueueHandoff_Ours(benchmark::State& state) {
    for (auto _ : state) {
        Quillmar::Util::BlockingQueue<int> queue;
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) queue.Push(i);
        });
        int received = 0, item;
        // Only successful pops count, so the loop ends once all items have arrived.
        while (received < kItems) {
            if (queue.TryPop(item)) ++received;
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_QueueHandoff_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QueueHandoff_Peer(benchmark::State& state) {
    for (auto _ : state) {
        PlainQueue queue;
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) queue.Push(i);
        });
        for (int received = 0; received < kItems; ++received) benchmark::DoNotOptimize(queue.Pop());
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_QueueHandoff_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
