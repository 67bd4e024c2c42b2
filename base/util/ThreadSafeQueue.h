#pragma once
#include <deque>
#include <utility>

#include "base/lock/CriticalSection.h"

namespace Quillmar::Util {

// A deque behind a lock, for handing items between threads. Items are copied and destroyed
// under the lock; nothing else runs while it is held.
template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;
    virtual ~ThreadSafeQueue() = default;

    virtual void Push(T item) {
        Lock::CriticalSectionLock lock(section_);
        items_.push_back(std::move(item));
    }

    // The first item; the caller guarantees the queue is not empty, and that no other thread
    // pops it while the reference is in use.
    virtual T& Front() {
        Lock::CriticalSectionLock lock(section_);
        return items_.front();
    }

    // Drops the first item; false when empty.
    virtual bool Pop() {
        Lock::CriticalSectionLock lock(section_);
        if (items_.empty()) return false;
        items_.pop_front();
        return true;
    }

    // Moves the first item into out; false, with out untouched, when empty.
    virtual bool TryPop(T& out) {
        Lock::CriticalSectionLock lock(section_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // Exchanges the whole content with the caller's deque: one call takes every queued item.
    void Swap(std::deque<T>& other) {
        Lock::CriticalSectionLock lock(section_);
        items_.swap(other);
    }

    size_t Size() {
        Lock::CriticalSectionLock lock(section_);
        return items_.size();
    }

protected:
    Lock::CriticalSection section_;
    std::deque<T> items_;
};

}  // namespace Quillmar::Util
