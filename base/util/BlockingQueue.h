#pragma once
#include <utility>

#include "base/lock/Event.h"
#include "base/util/ThreadSafeQueue.h"

namespace Quillmar::Util {

// A ThreadSafeQueue whose consumer sleeps while it is empty. The event marks only the step
// from empty to non-empty, so TryPop can wake to find nothing (the item it announced was
// already taken) and return false: consumers loop. Meant for one consumer thread.
template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    BlockingQueue() { Lock::CreateAutoResetEvent(&event_); }
    ~BlockingQueue() override { Util::CloseHandleHolder(&event_); }

    void Push(T item) override {
        bool becameNonEmpty;
        {
            Lock::CriticalSectionLock lock(this->section_);
            this->items_.push_back(std::move(item));
            becameNonEmpty = this->items_.size() == 1;
        }
        if (becameNonEmpty) Lock::SignalEvent(event_);
    }

    // Waits without time-out while the queue is empty, then takes the first item if any.
    bool TryPop(T& out) override {
        bool empty;
        {
            Lock::CriticalSectionLock lock(this->section_);
            empty = this->items_.empty();
        }
        if (empty) Lock::WaitEvent(event_, Lock::kInfinite);
        return ThreadSafeQueue<T>::TryPop(out);
    }

private:
    Lock::EventHandle event_ = nullptr;
};

}  // namespace Quillmar::Util
