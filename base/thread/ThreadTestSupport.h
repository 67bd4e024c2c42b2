#pragma once
#include <cstdint>

#include "base/lock/Event.h"

// What the thread tests hand to the threads they start.
namespace Quillmar::Thread::tests {

// Long enough never to fire on a working machine; a hang still ends the test.
constexpr uint32_t kWaitMs = 10000;

struct TestEvent {
    Lock::EventHandle handle = Lock::CreateAutoResetEvent();
    ~TestEvent() { Lock::CloseEvent(handle); }
    bool Wait(uint32_t ms = kWaitMs) const { return Lock::WaitEvent(handle, ms); }
    void Signal() const { Lock::SignalEvent(handle); }
};

// Entry that waits for the event given as argument; 1 when it came, 0 on time-out.
inline intptr_t WaitForEvent(void* event) {
    return static_cast<TestEvent*>(event)->Wait() ? 1 : 0;
}

}  // namespace Quillmar::Thread::tests
