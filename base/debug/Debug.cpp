#include "base/debug/Debug.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/using/Using.h"

namespace Quillmar::Debug {

namespace {

constinit std::atomic<ShutdownHook> shutdownHook{nullptr};

void Shutdown() {
    if (ShutdownHook hook = shutdownHook.exchange(nullptr)) hook();
}

// In this file so that any program that prints through the module also registers it.
Using::ModuleRegistration registration{"Quillmar::Debug", {}, &Shutdown};

}  // namespace

void PrintToStderr(const char* text) {
    if (text == nullptr) return;
    const int savedErrno = errno;
    const char* next = text;
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        break;
    }
    errno = savedErrno;
}

void SetShutdownHook(ShutdownHook hook) {
    shutdownHook.store(hook);
}

}  // namespace Quillmar::Debug
