/*
 * Writes raw text to standard error and turns the calling thread's stack into one line of text per
 * frame. Captures enter through a dispatcher that prefers an installed hook and otherwise walks
 * the stack with backtrace, naming each address through dladdr. Two atomic function pointers hold
 * the hooks, so they can be swapped while other threads print or capture. A static registration
 * ties the shutdown hook to the module registry.
 */
#include "base/debug/Debug.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/using/Using.h"

namespace Quillmar::Debug {

namespace {

// Constant-initialized, so a static constructor in another file can install a hook before this
// file's own dynamic initialization has run.
constinit std::atomic<ShutdownHook> shutdownHook{nullptr};
constinit std::atomic<CaptureStackHook> captureStackHook{nullptr};

// The deepest stack the default capture looks at, skipped frames included.
constexpr int kMaxCapturedAddresses = 128;

void DescribeAddress(void* address, FrameText& frame) {
    Dl_info info{};
    const bool known = dladdr(address, &info) != 0;
    const char* module = known && info.dli_fname != nullptr ? info.dli_fname : "??";
    if (const char* slash = std::strrchr(module, '/')) module = slash + 1;
    if (!known || info.dli_sname == nullptr || info.dli_saddr == nullptr) {
        std::snprintf(frame.text, sizeof frame.text, "?? (%s) [%p]", module, address);
        return;
    }
    // Demangling fails for names that are not mangled, such as "main"; the raw symbol name is used
    // then.
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    const char* symbol = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    const auto offset = static_cast<unsigned long>(static_cast<const char*>(address) -
                                                   static_cast<const char*>(info.dli_saddr));
    std::snprintf(frame.text, sizeof frame.text, "%s+0x%lx (%s) [%p]", symbol, offset, module,
                  address);
    // Only after the formatting, because symbol may point into this buffer. Freeing null does
    // nothing.
    std::free(demangled);
}

void Shutdown() {
    // The exchange empties the slot before the call, so a second shutdown finds no hook to run.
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
        // A full non-blocking descriptor would make the loop spin; poll sleeps, without a timeout,
        // until it is ready or reports an error, and the next write settles which.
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

void SetCaptureStackHook(CaptureStackHook hook) {
    captureStackHook.store(hook);
}

// Not inlined, so that the frames skipped are the same in every build.
__attribute__((noinline)) int CaptureStackSymbols(int skipFrames, FrameText* frames,
                                                  int maxFrames) {
    if (frames == nullptr || maxFrames <= 0) return 0;
    if (skipFrames < 0) skipFrames = 0;
    CaptureStackHook hook = captureStackHook.load();
    // This function's own frame is one more to leave out.
    if (hook != nullptr) return hook(skipFrames + 1, frames, maxFrames);
    return CaptureStackSymbolsDefault(skipFrames + 1, frames, maxFrames);
}

__attribute__((noinline)) int CaptureStackSymbolsDefault(int skipFrames, FrameText* frames,
                                                         int maxFrames) {
    if (frames == nullptr || maxFrames <= 0) return 0;
    if (skipFrames < 0) skipFrames = 0;
    void* addresses[kMaxCapturedAddresses];
    const int depth = backtrace(addresses, kMaxCapturedAddresses);
    // The entries start with backtrace's own callers, which a sanitizer's wrapper adds to; our
    // caller's frame is the one we return into.
    void* const returnAddress = __builtin_return_address(0);
    // Used when the return address is not among the entries: entry 0 is then taken to be this
    // function's own frame.
    int first = 1;
    for (int i = 0; i < depth; ++i) {
        if (addresses[i] == returnAddress) {
            first = i;
            break;
        }
    }
    int written = 0;
    // With first 1, skipFrames 2, depth 10 and maxFrames 4, entries 3 to 6 are described. A skip
    // beyond the depth writes nothing and returns 0.
    for (int i = first + skipFrames; i < depth && written < maxFrames; ++i) {
        DescribeAddress(addresses[i], frames[written++]);
    }
    return written;
}

}  // namespace Quillmar::Debug
