#pragma once
// A request callback that collects a whole answer body into a string: StartHttpRequest returns
// once the request has ended.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/lock/Event.h"
#include "streaming/url/DownloadCallback.h"

namespace System_Streaming {

class HttpCallback : public Quillmar::URL::DownloadCallback {
public:
    // A body beyond this is refused (result 5): it comes from the network.
    static constexpr size_t kMaxBody = size_t(64) << 20;
    static constexpr uint32_t kDefaultTimeout = 60000;

    HttpCallback();
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    uint32_t GetTimeout() override { return timeout_.load(std::memory_order_relaxed); }
    bool IsCancelled() override { return cancelled_.load(std::memory_order_relaxed); }
    bool IsSynchronous() override { return true; }
    // Waits, without limit, for OnComplete.
    void WaitForCompletion() override;
    // Appends a block of positive size; false once the body would pass kMaxBody.
    bool OnData(const uint8_t* data, uint32_t size) override;
    void OnComplete(Quillmar::URL::DownloadResult result) override;
    virtual void SetTimeout(uint32_t milliseconds) {
        timeout_.store(milliseconds, std::memory_order_relaxed);
    }

    // Empties the body, zeroes byte count and result, and puts the time-out back to 60000.
    // Not while a request runs. The cancel flag stays as it is.
    void Reset();

    // Read after the request ended.
    const std::string& Body() const { return body_; }
    int64_t ByteCount() const { return byteCount_; }
    int32_t Result() const { return result_; }

    // Makes the running request (or the next one) end with result 9.
    void SetCancelled(bool cancelled) { cancelled_.store(cancelled, std::memory_order_relaxed); }

private:
    std::string body_;
    int64_t byteCount_ = 0;
    int32_t result_ = 0;
    std::atomic<uint32_t> timeout_{kDefaultTimeout};
    Quillmar::Lock::EventHandle completed_ = nullptr;
    std::atomic<bool> cancelled_{false};
};

}  // namespace System_Streaming
