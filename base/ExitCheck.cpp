// A whole program over every base module, checked as it exits. It uses each module once, then
// returns from main; at exit the registry shuts the modules down. The check passes only when
// every module shut down exactly once and after all of its users (the registry's promise), when
// nothing is left running, open or allocated, and when the log line reached its file. Then it
// prints "exit check ok" and the program exits 0; otherwise it names what failed and exits 1.
//
// With --late-log-user the program keeps a use of the log past every static destructor, as a
// late user of the log would, and gives it back only at the check. Every module the log uses
// must then wait for it, whatever the order of the static destructors.
//
// Run it plainly (AddressSanitizer's leak check is consulted when the build has it) or under
// valgrind --leak-check=full --error-exitcode=1 on a build without sanitizers.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "base/lock/Atomic.h"
#include "base/log/Log.h"
#include "base/memory/Memory.h"
#include "base/string/Printf.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadLocalStorage.h"
#include "base/thread/ThreadPool.h"
#include "base/time/Time.h"
#include "base/using/Using.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define EXIT_CHECK_LSAN 1
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define EXIT_CHECK_VALGRIND 1
#endif

namespace {

using namespace Quillmar;

enum Module : int {
    kDebug,
    kTime,
    kMemory,
    kFile,
    kLog,
    kInode,
    kGlobalUse,
    kThread,
    kAllocatorStacks,
    kThreadLocalStorage,
    kModuleCount
};

constexpr const char* kModuleNames[kModuleCount] = {"Quillmar::Debug",
                                                    "Quillmar::Time",
                                                    "Quillmar::Memory",
                                                    "Quillmar::File",
                                                    "Quillmar::Log",
                                                    "Quillmar::Inode",
                                                    Using::kGlobalUse,
                                                    "Quillmar::Thread",
                                                    "Quillmar::AllocatorStacks",
                                                    "Quillmar::ThreadLocalStorage"};

// The order promised for the base modules, as (earlier, later) pairs, checked besides the uses
// the modules declare, which could themselves be incomplete: the log before what its shutdown
// and its writes use, the file layer before its identities and its per-thread error state.
// Memory after everything but Debug, and Debug last, are checked on their own.
struct Before {
    Module first;
    Module then;
};
constexpr Before kPromised[] = {
    {kLog, kFile},
    {kLog, kThread},
    {kLog, kTime},
    {kLog, kMemory},
    {kFile, kInode},
    {kFile, kThreadLocalStorage},
    {kThreadLocalStorage, kThread},
};

// Everything below is plain static storage: it must outlive the C++ static destructors.
Using::ShutdownCallback originals[kModuleCount];
int shutdownOrder[kModuleCount];
int shutdownCount = 0;
int timesRun[kModuleCount];

// The declared uses, copied at start: the registry empties a module's list when it shuts down.
constexpr int kMaxPairs = 64;
Before declared[kMaxPairs];
int declaredCount = 0;

bool streamsLeftOpen = false;
int threadLocalsDestroyed = 0;  // atomic
bool installed = false;
bool lateLogUser = false;
char folder[64];
char dataPath[256];
char logPath[Log::kPathBufferSize];
char logsFolder[256];

void Print(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = write(fd, text, left);
        if (written <= 0) return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

bool failed = false;
void Fail(const char* what, const char* detail = "") {
    char line[512];
    std::snprintf(line, sizeof line, "exit check: %s%s%s\n", what, detail[0] ? ": " : "", detail);
    Print(2, line);
    failed = true;
}

// Runs in place of a module's callback: notes the order, then runs the module's own.
template <int kIndex>
void Record() {
    if (shutdownCount < kModuleCount) shutdownOrder[shutdownCount++] = kIndex;
    ++timesRun[kIndex];
    // The file layer's shutdown forgets which records were open; ask before it runs.
    if (kIndex == kFile && !File::ReportLeakedStreams()) streamsLeftOpen = true;
    originals[kIndex]();
}

template <int... kIndex>
constexpr Using::ShutdownCallback kRecorders[] = {&Record<kIndex>...};
constexpr const Using::ShutdownCallback* recorders = kRecorders<0, 1, 2, 3, 4, 5, 6, 7, 8, 9>;
static_assert(kModuleCount == 10);

int ModuleOfIndex(int16_t registryIndex) {
    for (int m = 0; m < kModuleCount; ++m) {
        if (Using::ProcessRegistry().Find(kModuleNames[m])->index == registryIndex) return m;
    }
    return -1;
}

// Before main returns no other thread exists, so the entries can be changed without the
// registry's lock.
bool InstallRecorders() {
    Using::Registry& registry = Using::ProcessRegistry();
    for (int m = 0; m < kModuleCount; ++m) {
        if (registry.Find(kModuleNames[m]) == nullptr) {
            Fail("module not registered", kModuleNames[m]);
            return false;
        }
    }
    for (int m = 0; m < kModuleCount; ++m) {
        const Using::ModuleEntry* entry = registry.Find(kModuleNames[m]);
        for (const Using::DependencyNode* node = entry->dependencies; node != nullptr;
             node = node->next) {
            const int used = ModuleOfIndex(node->module);
            if (used < 0 || declaredCount == kMaxPairs) {
                Fail("unexpected dependency of", kModuleNames[m]);
                return false;
            }
            declared[declaredCount++] = {static_cast<Module>(m), static_cast<Module>(used)};
        }
    }
    for (int m = 0; m < kModuleCount; ++m) {
        Using::ModuleEntry* entry = Using::GetModule(kModuleNames[m]);
        if (entry->shutdown == nullptr) {
            Fail("module already shut down", kModuleNames[m]);
            return false;
        }
        originals[m] = entry->shutdown;
        entry->shutdown = recorders[m];
    }
    installed = true;
    return true;
}

void DestroyThreadLocal(void* value) {
    Lock::AtomicIncrement(&threadLocalsDestroyed);
    Memory::Free(value);
}

ThreadLocalStorage::Slot slot{0, &DestroyThreadLocal};

bool SetOwnThreadLocal() {
    void* value = nullptr;
    if (!Memory::Alloc(32, Memory::kAllocDebugFill, &value, "exit check")) return false;
    if (ThreadLocalStorage::SetThreadLocal(slot, value)) return true;
    Memory::Free(value);
    return false;
}

intptr_t NamedThreadMain(void*) {
    File::PushFileError(File::kErrorInvalid, "from the named thread", File::kSourceFile);
    return SetOwnThreadLocal() ? 7 : 0;
}

intptr_t PoolJob(void* argument) {
    return static_cast<intptr_t>(Time::MonotonicMilliseconds() >= 0) +
           reinterpret_cast<intptr_t>(argument);
}

bool UseEveryModule() {
    std::snprintf(folder, sizeof folder, "/tmp/exit-check-XXXXXX");
    if (mkdtemp(folder) == nullptr) {
        Fail("no temporary folder");
        return false;
    }

    void* block = nullptr;
    if (!Memory::Alloc(1000, Memory::kAllocZero, &block, "exit check")) Fail("Alloc");
    if (!Memory::Realloc(&block, 5000, Memory::kAllocZero)) Fail("Realloc");
    Memory::Free(block);

    Time::Calendar calendar{};
    Time::ToCalendar(Time::Now(), &calendar);
    if (calendar.year < 2000 || Time::MonotonicMilliseconds() < 0) Fail("clocks");

    if (String::Printf(dataPath, sizeof dataPath, "%2$s/%1$s", "data.bin", folder) == 0) {
        Fail("positional printf");
    }
    File::StreamRecord* record = nullptr;
    if (!File::Open(dataPath, File::kOpenWrite | File::kOpenCreateAlways, &record) ||
        !File::Write(record, "exit check", 10) || !File::Close(record)) {
        Fail("file open, write or close", dataPath);
    }
    if (Inode::GetInode(dataPath) == 0) Fail("file identity");
    File::PushFileError(File::kErrorInvalid, "from main", File::kSourceFile);
    if (!File::ChainHasSource(File::kSourceFile)) Fail("file error chain");

    Thread::ThreadRecord* thread = nullptr;
    if (!Thread::CreateNamedThread(&thread, &NamedThreadMain, nullptr, "Exit Check Thread")) {
        Fail("CreateNamedThread");
    } else {
        Thread::JoinThread(thread);
        if (thread->exitValue != 7) Fail("thread-local in the named thread");
        Thread::ReleaseThread(thread);
    }
    Thread::ThreadRecord* job = nullptr;
    if (!Thread::SubmitJob(nullptr, &PoolJob, reinterpret_cast<void*>(41), &job)) {
        Fail("SubmitJob");
    } else {
        Thread::JoinThread(job);
        if (job->exitValue != 42) Fail("pool job");
        Thread::ReleaseThread(job);
    }
    // Destroyed by the thread module's shutdown, on this thread.
    if (!SetOwnThreadLocal()) Fail("thread-local on the main thread");

    char name[Log::kPathBufferSize];
    String::Printf(name, sizeof name, "%s/Logs/exit-check-%%Y.log", folder);
    Log::Printf(0, name, "exit check %s %d\n", "line", 1);
    if (!Log::ExpandFileName(0, name, logPath)) Fail("log file name");
    std::snprintf(logsFolder, sizeof logsFolder, "%s/Logs", folder);
    return true;
}

bool IsBefore(Module first, Module then) {
    int a = -1;
    int b = -1;
    for (int i = 0; i < shutdownCount; ++i) {
        if (shutdownOrder[i] == first) a = i;
        if (shutdownOrder[i] == then) b = i;
    }
    return a >= 0 && b >= 0 && a < b;
}

void CheckOrder(const Before& pair, const char* kind) {
    if (IsBefore(pair.first, pair.then)) return;
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s did not shut down before %s", kModuleNames[pair.first],
                  kModuleNames[pair.then]);
    Fail(kind, detail);
}

void CheckLogFile() {
    char text[512] = {};
    const int fd = open(logPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("no log file", logPath);
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    // A stamp "hh:mm:ss.ffff " and the line, after the session header.
    const char* line = size > 0 ? std::strstr(text, "exit check line 1\n") : nullptr;
    if (line == nullptr || line - text < 14 || line[-1] != ' ' || line[-6] != '.' ||
        std::strstr(text, "# System started at ") == nullptr) {
        Fail("log file content", text);
    }
}

void CheckNothingLeaked() {
    if (streamsLeftOpen) Fail("file records were left open");
    if (Thread::LiveRecordCount() != 0) Fail("thread records were not freed");
    if (File::LiveFileErrorStateCount() != 0) Fail("file error states were not freed");
    if (Lock::AtomicLoad(&threadLocalsDestroyed) != 2) Fail("thread-local values not destroyed");
    if (Log::GetRunningState() != Log::kShutDown || Log::StringPoolSize() != 0) {
        Fail("the log did not shut down");
    }
    void* block = nullptr;
    if (Memory::Alloc(16, 0, &block)) Fail("the allocator still allocates after its shutdown");
#ifdef EXIT_CHECK_LSAN
    if (__lsan_do_recoverable_leak_check() != 0) Fail("AddressSanitizer found leaks");
#endif
#ifdef EXIT_CHECK_VALGRIND
    if (RUNNING_ON_VALGRIND) {
        // Only lost blocks count here: the C library's cache of finished threads' stacks shows
        // as "possibly lost" until its own cleanup, after this check. Valgrind's final report,
        // after that cleanup, covers the possibly lost ones.
        VALGRIND_DO_QUICK_LEAK_CHECK;
        unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
        VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
        (void)dubious;
        (void)reachable;
        (void)suppressed;
        if (leaked != 0) Fail("valgrind found leaks");
    }
#endif
}

void RemoveFiles() {
    for (const char* path : {dataPath, logPath}) {
        if (path[0] != '\0') unlink(path);
    }
    if (logsFolder[0] != '\0') rmdir(logsFolder);
    if (folder[0] != '\0') rmdir(folder);
}

// Runs from the loader's finalisers, after every C++ static destructor of the program and so
// after the registry's last release. Leaving through _exit keeps a failure's status.
__attribute__((destructor)) void CheckAtExit() {
    if (!installed) return;
    if (lateLogUser) Using::ReleaseUse(kModuleNames[kLog]);
    for (int m = 0; m < kModuleCount; ++m) {
        if (timesRun[m] != 1) Fail("module did not shut down exactly once", kModuleNames[m]);
    }
    for (int i = 0; i < declaredCount; ++i) CheckOrder(declared[i], "declared use broken");
    for (const Before& pair : kPromised) CheckOrder(pair, "promised order broken");
    for (int m = 0; m < kModuleCount; ++m) {
        if (m == kMemory || m == kDebug) continue;
        CheckOrder({static_cast<Module>(m), kMemory}, "memory not after its users");
    }
    if (shutdownCount != kModuleCount || shutdownOrder[kModuleCount - 1] != kDebug) {
        Fail("Quillmar::Debug did not shut down last");
    }
    CheckLogFile();
    RemoveFiles();
    CheckNothingLeaked();
    if (failed) _exit(1);
    Print(1, "exit check ok\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--late-log-user") != 0)) {
        Print(2, "usage: base_exit_check [--late-log-user]\n");
        return 2;
    }
    if (!InstallRecorders() || !UseEveryModule()) return 1;
    if (argc == 2) {
        Using::AddUse(kModuleNames[kLog]);
        lateLogUser = true;
    }
    return failed ? 1 : 0;
}
