#include <cstdlib>

#include "bootstrap/LaunchManager.h"

namespace Bootstrapper {

__attribute__((no_sanitize("null"))) void ProvokeUnhandledFault() {
    // Read back through a volatile pointer, so the compiler cannot see the null and must emit
    // the store that faults.
    volatile int* volatile target = nullptr;
    *target = 0x0BAD;
    std::abort();  // only when page 0 is mapped, which Linux refuses by default
}

}  // namespace Bootstrapper
