#pragma once
#include <atomic>
#include <memory>
#include <thread>

#include "applog/Sink.h"
#include "base/util/BlockingQueue.h"

namespace vemo::log {

// A sink that writes on a thread of its own once started: Log only queues a copy of the
// record, and the writer calls Write with each copy in order. Before Start and after Stop,
// records are dropped. Start, Stop, Flush and the destructor must not run while another thread
// is inside Log, nor from within Write.
class ThreadedSink : public Sink {
public:
    ThreadedSink() = default;
    // Stops the writer. A derived class must call Stop in its own destructor, because the
    // writer calls its Write.
    ~ThreadedSink() override;
    ThreadedSink(const ThreadedSink&) = delete;
    ThreadedSink& operator=(const ThreadedSink&) = delete;

    // Starts the writer on a new queue. Nothing when the writer runs already; when no thread
    // can be started, the sink stays unstarted.
    void Start() override;
    // Writes everything queued, then ends the writer. Nothing when it does not run.
    void Stop() override;
    // When the writer runs: every record queued so far is written before Flush returns, and a
    // new writer takes the later ones. Nothing otherwise.
    void Flush() override;
    void Log(const Entry& entry) override;

    bool IsStarted() const { return writer_.joinable(); }

private:
    // A null entry is the writer's stop mark.
    using Queue = Quillmar::Util::BlockingQueue<std::unique_ptr<Entry>>;

    // Ends the current writer after it has written its queue, and puts the replacement queue
    // (or null) in its place.
    void StopWriter(Queue* replacement);
    void StartWriter(Queue* queue);
    static void WriterLoop(Queue* queue, ThreadedSink* sink);

    std::atomic<Queue*> queue_{nullptr};
    std::thread writer_;
};

}  // namespace vemo::log
