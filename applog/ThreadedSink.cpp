#include "applog/ThreadedSink.h"

#include <system_error>
#include <utility>

namespace vemo::log {

ThreadedSink::~ThreadedSink() {
    Stop();
}

void ThreadedSink::Start() {
    // A second writer would leave the first one blocked on a queue nobody stops.
    if (IsStarted()) return;
    StartWriter(new Queue);
}

void ThreadedSink::Stop() {
    if (IsStarted()) StopWriter(nullptr);
}

void ThreadedSink::Flush() {
    if (!IsStarted()) return;
    Queue* next = new Queue;
    StopWriter(next);
    StartWriter(next);
}

void ThreadedSink::Log(const Entry& entry) {
    Queue* queue = queue_.load(std::memory_order_acquire);
    if (queue != nullptr) queue->Push(std::make_unique<Entry>(entry));
}

void ThreadedSink::StartWriter(Queue* queue) {
    queue_.store(queue, std::memory_order_release);
    try {
        writer_ = std::thread(&ThreadedSink::WriterLoop, queue, this);
    } catch (const std::system_error&) {
        // No thread to be had: drop records as an unstarted sink does, rather than queue them
        // for nobody.
        queue_.store(nullptr, std::memory_order_release);
        delete queue;
    }
}

void ThreadedSink::StopWriter(Queue* replacement) {
    std::thread writer = std::move(writer_);
    Queue* old = queue_.exchange(replacement, std::memory_order_acq_rel);
    if (old != nullptr) old->Push(nullptr);
    if (writer.joinable()) writer.join();
    delete old;
}

void ThreadedSink::WriterLoop(Queue* queue, ThreadedSink* sink) {
    for (;;) {
        std::unique_ptr<Entry> entry;
        // The queue may wake without an item; only the stop mark ends the loop.
        if (!queue->TryPop(entry)) continue;
        if (entry == nullptr) return;
        sink->Write(*entry);
    }
}

}  // namespace vemo::log
