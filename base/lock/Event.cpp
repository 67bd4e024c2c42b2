#include "base/lock/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace Quillmar::Lock {

struct Event {
    std::mutex mutex;
    std::condition_variable signalled;
    bool set = false;
};

EventHandle CreateAutoResetEvent(EventHandle* out) {
    EventHandle event = new (std::nothrow) Event;
    if (out) *out = event;
    return event;
}

bool SignalEvent(EventHandle event) {
    if (event == nullptr) return false;
    // Notify under the lock: a woken waiter may close the event as soon as it can lock it.
    std::lock_guard<std::mutex> lock(event->mutex);
    event->set = true;
    event->signalled.notify_one();
    return true;
}

bool WaitEvent(EventHandle event, uint32_t timeoutMs) {
    if (event == nullptr) return false;
    std::unique_lock<std::mutex> lock(event->mutex);
    auto isSet = [event] { return event->set; };
    if (timeoutMs == kInfinite) {
        event->signalled.wait(lock, isSet);
    } else if (!event->signalled.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet)) {
        return false;
    }
    event->set = false;  // auto-reset: this waiter consumed the signal
    return true;
}

void CloseEvent(EventHandle event) { delete event; }

}  // namespace Quillmar::Lock

namespace Quillmar::Util {

void CloseHandleHolder(Lock::EventHandle* holder) {
    if (holder == nullptr) return;
    Lock::CloseEvent(*holder);
    *holder = nullptr;
}

}  // namespace Quillmar::Util
