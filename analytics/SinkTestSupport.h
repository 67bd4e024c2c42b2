#pragma once
// A request processor for sink tests that performs nothing: it records every request made
// through it and keeps the queued jobs, so a test sees exactly what a sink asked for.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"

namespace vlx::analytics::testing {

struct RecordedRequest {
    std::string url;
    HttpMethod method = HTTP_GET;
    // Calls in the order the sink made them: "Prepare", "DisableRedirects", "AddHeader a: b",
    // "SetBody".
    std::vector<std::string> calls;
    std::string body;
    bool performed = false;
    bool hadCallback = false;
};

class RecordingRequest final : public http::Request {
public:
    explicit RecordingRequest(std::shared_ptr<RecordedRequest> record) : record_(std::move(record)) {}
    void Prepare() override { record_->calls.push_back("Prepare"); }
    void DisableRedirects() override { record_->calls.push_back("DisableRedirects"); }
    void AddHeader(const std::string& name, const std::string& value) override {
        record_->calls.push_back("AddHeader " + name + ": " + value);
    }
    void SetBody(const void* bytes, size_t size) override {
        record_->calls.push_back("SetBody");
        record_->body.assign(static_cast<const char*>(bytes), size);
    }
    void Perform(const http::ResponseCallback& callback) override {
        record_->performed = true;
        record_->hadCallback = static_cast<bool>(callback);
        if (callback) callback(std::make_shared<http::AnalyticsResponse>(200));
    }

private:
    std::shared_ptr<RecordedRequest> record_;
};

class RecordingProcessor final : public RequestProcessor {
public:
    void QueueJob(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                 HttpMethod method) override {
        auto record = std::make_shared<RecordedRequest>();
        record->url = url;
        record->method = method;
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
        return std::make_shared<RecordingRequest>(record);
    }

    // Runs the queued jobs on the calling thread, in order.
    void RunJobs() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
    }

    std::vector<std::shared_ptr<RecordedRequest>> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t QueuedJobs() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RecordedRequest>> requests_;
    std::vector<std::function<void()>> jobs_;
};

}  // namespace vlx::analytics::testing
