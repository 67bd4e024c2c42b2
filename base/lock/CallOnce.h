#pragma once
#include <atomic>
#include <cstdint>

namespace Quillmar::Lock {

// Zero-initialised statics need no constructor, so a flag works during static initialisation.
// Entrants only ever grows: a flag is re-armed only by its owner calling ResetOnceFlag.
struct OnceFlag {
    std::atomic<uint8_t> done{0};
    std::atomic<int32_t> entrants{0};
};

using OnceInitializer = void (*)(void* argument);

// Runs initializer(argument) exactly once per flag. Callers that arrive while it runs wait
// until it has finished. An initializer must not call CallOnce on its own flag.
void CallOnce(OnceFlag& flag, OnceInitializer initializer, void* argument);

// Re-arms the flag. Only for an owner that knows no other thread is using it.
void ResetOnceFlag(OnceFlag& flag);

}  // namespace Quillmar::Lock
