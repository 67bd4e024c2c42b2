#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/HttpRequest.h"
#include "base/lock/Event.h"
#include "base/util/BlockingQueue.h"

namespace Quillmar::Thread {
struct ThreadRecord;
}

namespace vlx::analytics {

class RequestProcessor {
public:
    // Runs the job later on the worker thread; never waits for the network.
    virtual void QueueJob(std::function<void()> job) = 0;
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                         HttpMethod method) = 0;
    virtual ~RequestProcessor() = default;
};

// One thread, "Analytics", running the queued jobs one at a time in queue order. The
// destructor performs every job still queued, for at most the drain deadline; past it the
// running transfer (of a request made by CreateRequest) is aborted and the jobs left are
// dropped, with one log line giving their count. Jobs queued after the destructor started
// are not guaranteed to run.
class AnalyticsEventProcessor final : public RequestProcessor {
public:
    static constexpr uint32_t kDefaultDrainMs = 10000;

    explicit AnalyticsEventProcessor(uint32_t drainMs = kDefaultDrainMs);
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void QueueJob(std::function<void()> job) override;
    std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                 HttpMethod method) override;

private:
    static intptr_t Run(void* self);
    void RunJobs();

    uint32_t drainMs_;
    Quillmar::Util::BlockingQueue<std::function<void()>> queue_;
    Quillmar::Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<int32_t> running_{1};
    std::shared_ptr<http::TransferAbort> abort_;
    Quillmar::Lock::EventHandle finished_ = nullptr;
};

}  // namespace vlx::analytics
