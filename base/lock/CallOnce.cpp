#include "base/lock/CallOnce.h"

namespace Quillmar::Lock {

void CallOnce(OnceFlag& flag, OnceInitializer initializer, void* argument) {
    if (flag.done.load(std::memory_order_acquire)) return;
    if (flag.entrants.fetch_add(1, std::memory_order_acq_rel) == 0) {
        initializer(argument);
        flag.done.store(1, std::memory_order_release);
        flag.done.notify_all();
        return;
    }
    // Another caller runs the initialiser: sleep on the flag until it is done.
    flag.done.wait(0, std::memory_order_acquire);
}

void ResetOnceFlag(OnceFlag& flag) {
    flag.done.store(0, std::memory_order_release);
    flag.entrants.store(0, std::memory_order_release);
}

}  // namespace Quillmar::Lock
