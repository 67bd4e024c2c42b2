/*
 * Copies memory of the own process with process_vm_readv, so that a bad address comes back as a
 * failed call rather than a signal.
 */
#include "crash/SafeMemory.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace Quillmar::Debug {

bool ReadMemory(uint64_t address, void* buffer, size_t size) {
    if (size == 0) return true;
    // The sum catches ranges that wrap around: 0xFFFFFFFFFFFFFFF8 plus 16 gives 8.
    if (buffer == nullptr || address == 0 || address + size < address) return false;
    const int savedErrno = errno;
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    bool ok = true;
    // The kernel may copy less than asked across a page that becomes unreadable.
    while (done < size) {
        iovec local{out + done, size - done};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address + done)), size - done};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Bytes copied by earlier rounds stay in the buffer, so its contents mean nothing
            // after false.
            ok = false;
            break;
        }
        done += static_cast<size_t>(got);
    }
    // Callers find errno as it was before the call.
    errno = savedErrno;
    return ok;
}

uint32_t CurrentKernelThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

}  // namespace Quillmar::Debug
