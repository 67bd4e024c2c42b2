/*
 * Runs queued jobs one after another on a single thread. QueueJob feeds the queue, RunJobs empties
 * it, and the destructor ends the loop: it allows drainMs_ for the remaining work, then raises the
 * abort flag that the created requests share.
 */
#include "analytics/EventProcessor.h"

#include <deque>

#include "applog/EntryStream.h"
#include "base/thread/Thread.h"

namespace vlx::analytics {

AnalyticsEventProcessor::AnalyticsEventProcessor(uint32_t drainMs)
    : drainMs_(drainMs), abort_(std::make_shared<http::TransferAbort>()) {
    Quillmar::Lock::CreateAutoResetEvent(&finished_);
    if (!Quillmar::Thread::CreateNamedThread(&thread_, Run, this, "Analytics")) {
        // No thread: jobs stay queued and are dropped with the queue; reports never fail.
        thread_ = nullptr;
    }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (thread_ != nullptr) {
        // Must come before the empty job, or the thread could take that job, still see itself
        // running and wait again.
        running_.exchange(0);
        // An empty job wakes a thread that waits on the empty queue.
        queue_.Push({});
        if (!Quillmar::Lock::WaitEvent(finished_, drainMs_)) {
            abort_->requested.store(true);
        }
        // The join has no time limit, since the thread uses this object until RunJobs returns.
        Quillmar::Thread::JoinThread(thread_);
        Quillmar::Thread::ReleaseThread(thread_);
        thread_ = nullptr;
    }
    Quillmar::Util::CloseHandleHolder(&finished_);
}

void AnalyticsEventProcessor::QueueJob(std::function<void()> job) {
    // Empty jobs are kept out because the destructor uses one as its wake-up.
    if (job) queue_.Push(std::move(job));
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url,
                                                                      HttpMethod method) {
    if (method != HTTP_GET && method != HTTP_POST) return nullptr;
    return std::make_shared<http::AnalyticsRequest>(url, method, abort_);
}

intptr_t AnalyticsEventProcessor::Run(void* self) {
    static_cast<AnalyticsEventProcessor*>(self)->RunJobs();
    return 0;
}

void AnalyticsEventProcessor::RunJobs() {
    // After the stop, the loop goes on until the queue is empty.
    while (running_.load() != 0 || queue_.Size() != 0) {
        if (abort_->requested.load()) {
            std::deque<std::function<void()>> left;
            queue_.Swap(left);
            size_t dropped = 0;
            // The wake-up job is not counted: three requests plus it give 3.
            for (const auto& job : left) dropped += job ? 1 : 0;
            if (dropped != 0) {
                VEMO_LOG(vemo::log::kAnalyticsSource, vemo::log::kWarning)
                    << "Analytics: " << dropped
                    << " queued requests dropped at exit, the drain deadline has passed";
            }
            break;
        }
        std::function<void()> job;
        if (queue_.TryPop(job) && job) job();
    }
    Quillmar::Lock::SignalEvent(finished_);
}

}  // namespace vlx::analytics
