#pragma once
#include <cstdint>

namespace Quillmar::Lock {

// An auto-reset event: a signal wakes one waiter (or the next one to wait) and then resets.
struct Event;
using EventHandle = Event*;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// An unnamed, auto-reset, initially non-signalled event, also stored through out when given.
// Null on failure.
EventHandle CreateAutoResetEvent(EventHandle* out = nullptr);

// Sets the event; false for a null handle.
bool SignalEvent(EventHandle event);

// True only when the event was signalled within timeoutMs (kInfinite waits forever); a
// time-out or a null handle gives false. A time-out of 0 only looks.
bool WaitEvent(EventHandle event, uint32_t timeoutMs);

// Destroys the event; nothing for null. No thread may still wait on it.
void CloseEvent(EventHandle event);

}  // namespace Quillmar::Lock

namespace Quillmar::Util {

// Closes the event held in the holder and clears the holder.
void CloseHandleHolder(Lock::EventHandle* holder);

}  // namespace Quillmar::Util
