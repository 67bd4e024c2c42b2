// Installs the crash handler as the bootstrapper does, then faults in the way its first argument
// names. The fault tests run it from a folder of their own, so the reports land there.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/thread/Thread.h"
#include "crash/CrashReporter.h"
#include "crash/SafeMemory.h"

namespace {

using namespace Quillmar::Debug;

volatile int g_zero = 0;
volatile int* volatile g_null = nullptr;
std::atomic<int> g_ready{0};

// The faults must reach the handler, not the sanitizers' checks.
#define FAULTING __attribute__((noinline, no_sanitize("address", "undefined")))

FAULTING void ReadNull() {
    printf("%d\n", *g_null);
}

FAULTING void WriteNull() {
    *g_null = 1;
}

__attribute__((noinline)) void JumpToData() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(page, 0xC3, 4096);
    reinterpret_cast<void (*)()>(page)();
}

FAULTING void DivideByZero() {
    // In assembly: the compiler may turn a division by a variable into a comparison.
    int dividend = 1;
    int divisor = g_zero;
    asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx");
    printf("%d\n", dividend);
}

// A file mapped over two pages that is cut to one: the second page has no bytes behind it.
FAULTING void ReadPastFileEnd() {
    char path[] = "bus-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0 || ftruncate(file, 8192) != 0) return;
    auto* bytes = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, file, 0));
    if (ftruncate(file, 100) != 0) return;
    unlink(path);
    printf("%d\n", bytes[4096]);
}

FAULTING int Recurse(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Recurse(depth + 1) + pad[0];
}

intptr_t RecurseOnThread(void*) {
    return Recurse(0);
}

intptr_t FaultWhenBothReady(void*) {
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
    WriteNull();
    return 0;
}

void FaultingCallback(FatalErrorInfo&) {
    WriteNull();
}

void BlockingCallback(FatalErrorInfo&) {
    for (;;) pause();
}

[[noreturn]] void Throw() {
    throw std::runtime_error("helper gave up");
}

void Install(uint32_t watchdogMs) {
    CrashReportSettings settings;
    InitCrashReportSettings(settings, 19150001, 2254);
    settings.inspectorProjectId = 127;
    snprintf(settings.buildText, sizeof settings.buildText, "Bootstrapper 1.10.2.2254");
    snprintf(settings.priority, sizeof settings.priority, "None");
    snprintf(settings.platform, sizeof settings.platform, "All PC");
    snprintf(settings.module, sizeof settings.module, "Bootstrapper");
    snprintf(settings.application, sizeof settings.application, "crash_fault_helper");
    settings.watchdogMilliseconds = watchdogMs;
    InstallCrashHandler(settings);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const uint32_t watchdogMs = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 60000;
    Install(watchdogMs);

    if (mode == "null-read") ReadNull();
    if (mode == "null-write") WriteNull();
    if (mode == "execute-data") JumpToData();
    if (mode == "divide-by-zero") DivideByZero();
    if (mode == "ud2") __builtin_trap();
    if (mode == "abort") abort();
    if (mode == "throw") Throw();
    if (mode == "bus") ReadPastFileEnd();
    if (mode == "overflow-main") return Recurse(0);
    if (mode == "overflow-thread" || mode == "two-threads") {
        Quillmar::Thread::ThreadRecord* records[2] = {};
        const bool two = mode == "two-threads";
        for (int index = 0; index < (two ? 2 : 1); ++index) {
            Quillmar::Thread::CreateNamedThread(
                &records[index], two ? &FaultWhenBothReady : &RecurseOnThread, nullptr, "Faulting");
        }
        for (auto* record : records) Quillmar::Thread::JoinThread(record);
    }
    if (mode == "faulting-callback" || mode == "blocking-callback") {
        AddCrashReportCallback(mode == "faulting-callback" ? &FaultingCallback : &BlockingCallback);
        WriteNull();
    }
    return 3;
}
