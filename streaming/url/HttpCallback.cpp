/*
 * Gathers an answer's body in a string, block by block, while the thread that started the request
 * sleeps on an event until the request ends.
 */
#include "streaming/url/HttpCallback.h"

namespace System_Streaming {

HttpCallback::HttpCallback() : completed_(Quillmar::Lock::CreateAutoResetEvent()) {
    Reset();
}

HttpCallback::~HttpCallback() {
    Quillmar::Lock::CloseEvent(completed_);
}

void HttpCallback::Reset() {
    // A large body's memory goes too: the callback may be kept for the program's life.
    std::string().swap(body_);
    body_.reserve(1024);
    byteCount_ = 0;
    result_ = 0;
    timeout_.store(kDefaultTimeout, std::memory_order_relaxed);
}

void HttpCallback::WaitForCompletion() {
    Quillmar::Lock::WaitEvent(completed_, Quillmar::Lock::kInfinite);
}

bool HttpCallback::OnData(const uint8_t* data, uint32_t size) {
    if (size == 0) return true;
    // body_ never exceeds kMaxBody, so the subtraction cannot wrap; a block that would pass the
    // limit is refused whole.
    if (size > kMaxBody - body_.size()) return false;
    body_.append(reinterpret_cast<const char*>(data), size);
    byteCount_ += size;
    return true;
}

void HttpCallback::OnComplete(Quillmar::URL::DownloadResult result) {
    // Stored before the signal, so that the woken thread reads the final result.
    result_ = result;
    Quillmar::Lock::SignalEvent(completed_);
}

}  // namespace System_Streaming
