/*
 * Hands each pid to one process-wide hook kept behind a mutex.
 */
#include "agent/ForegroundGrant.h"

#include <mutex>
#include <utility>

namespace Agent {
namespace {

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

ForegroundGrantHook& Hook() {
    static ForegroundGrantHook hook;
    return hook;
}

}  // namespace

void AllowSetForegroundWindow(int32_t pid) {
    // The copy is called after the lock is released, so a hook may itself call
    // SetForegroundGrantHook without deadlock.
    ForegroundGrantHook hook;
    {
        std::lock_guard<std::mutex> guard(HookLock());
        hook = Hook();
    }
    if (hook) hook(pid);
}

void SetForegroundGrantHook(ForegroundGrantHook hook) {
    std::lock_guard<std::mutex> guard(HookLock());
    Hook() = std::move(hook);
}

}  // namespace Agent
