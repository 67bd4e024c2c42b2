/*
 * Gives each thread it starts a reference-counted record, which the thread finds again through a
 * thread-local pointer. CreateNamedThread makes the record with two references, starts ThreadEntry
 * on it and waits until the id and name are set. ThreadEntry runs the body, the thread-local
 * destructors and the end hook, then FinishRecord gives up the runner's reference; whichever side
 * releases last frees the record. A thread's event serves first as its start signal and later as
 * its finish signal. The live-set lock guards the set of records and also holds back a free while
 * the finish signal is being sent.
 */
#include "base/thread/Thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/lock/Atomic.h"
#include "base/lock/CallOnce.h"
#include "base/lock/CriticalSection.h"
#include "base/memory/Memory.h"
#include "base/system/Cpu.h"
#include "base/thread/ThreadLocalStorage.h"
#include "base/thread/ThreadPool.h"
#include "base/using/Using.h"

namespace Quillmar::Thread {

namespace {

// Nice values of the priority levels, lowest level first.
constexpr int kNiceOfLevel[] = {19, 10, 5, 0, -5, -10, -20};
constexpr int kLevelCount = static_cast<int>(sizeof(kNiceOfLevel) / sizeof(kNiceOfLevel[0]));

// Constant-initialised, so a static initialiser in another source file can call Initialize before
// this file's own initialisers have run.
constinit Lock::OnceFlag initialized;
// Stands for the single reference to "Main". Shutdown takes it out with an exchange, so two calls
// cannot both free the record.
constinit std::atomic<ThreadRecord*> mainRecord{nullptr};
// Set once "Main" is freed, so that the main thread's stale slot is never handed out.
constinit std::atomic<bool> mainFreed{false};
pthread_t mainThread;   // written once, by the initialiser
cpu_set_t allowedCpus;  // the process's CPUs when the layer started; written once

// The thread layer's slot: the calling thread's own record.
thread_local ThreadRecord* ownRecord = nullptr;

constinit Lock::OnceFlag processorCountRead;
constinit std::atomic<int> processorCount{0};

constinit std::atomic<RecordFreedHook> recordFreedHook{nullptr};
constinit std::atomic<ThreadHook> threadStartHook{nullptr};
constinit std::atomic<ThreadHook> threadEndHook{nullptr};

// Never destroyed: records are released from static destructors and late threads.
Lock::CriticalSection& LiveSetLock() {
    static Lock::CriticalSection* lock = new Lock::CriticalSection;
    return *lock;
}
// Every record not yet freed; made on demand and freed when it becomes empty.
std::unordered_set<const ThreadRecord*>* liveRecords = nullptr;

void Track(const ThreadRecord* record) {
    Lock::CriticalSectionLock lock(LiveSetLock());
    if (liveRecords == nullptr) liveRecords = new std::unordered_set<const ThreadRecord*>;
    liveRecords->insert(record);
}

void Untrack(const ThreadRecord* record) {
    Lock::CriticalSectionLock lock(LiveSetLock());
    if (liveRecords == nullptr) return;
    liveRecords->erase(record);
    if (liveRecords->empty()) {
        delete liveRecords;
        liveRecords = nullptr;
    }
}

// Puts the record and its name in one block, so a single free releases both: "Main" adds 5 bytes
// behind the fixed fields. A null name is stored as "". Returns null, with nothing left allocated,
// when the block or the event cannot be had.
ThreadRecord* NewRecord(const char* name, int32_t references, bool withEvent) {
    if (name == nullptr) name = "";
    const size_t length = std::strlen(name);
    void* block = nullptr;
    if (!Memory::Alloc(sizeof(ThreadRecord) + length + 1, Memory::kAllocZero, &block,
                       "ThreadRecord")) {
        return nullptr;
    }
    ThreadRecord* record = new (block) ThreadRecord{};
    char* text = reinterpret_cast<char*>(record + 1);
    std::memcpy(text, name, length + 1);
    record->name = text;
    // Must be set explicitly: the zeroed value would read as kAffinitySingleCpu on CPU 0, and
    // GetAffinity would report an affinity nobody applied.
    record->affinity = {kAffinityUnset, 0};
    record->referenceCount = references;
    if (withEvent && Lock::CreateAutoResetEvent(&record->handle) == nullptr) {
        Memory::Free(block);
        return nullptr;
    }
    Track(record);
    return record;
}

void FreeRecord(ThreadRecord* record) {
    // Untrack first: it waits for a FinishRecord that is still signalling this record's event.
    Untrack(record);
    Lock::CloseEvent(record->handle);
    Memory::Free(record);
    // The record is already gone here, so the hook may use the address as an identity but must not
    // read through it.
    if (RecordFreedHook hook = recordFreedHook.load(std::memory_order_acquire)) hook(record);
}

bool IsFinished(const ThreadRecord* record) {
    return Lock::AtomicLoad(&record->state) == kThreadFinished;
}

int ProcessorCount() {
    Lock::CallOnce(
        processorCountRead,
        [](void*) { processorCount.store(System::GetProcessorCount(), std::memory_order_release); },
        nullptr);
    return processorCount.load(std::memory_order_acquire);
}

void InitializeOnce(void*) {
    mainThread = pthread_self();
    CPU_ZERO(&allowedCpus);
    // On failure the set stays empty. SetAffinity then refuses each single CPU, and the kernel
    // refuses the empty mask for all CPUs.
    if (sched_getaffinity(0, sizeof(allowedCpus), &allowedCpus) != 0) CPU_ZERO(&allowedCpus);
    ThreadRecord* record = NewRecord("Main", 1, false);
    // Without a record, both pointers stay null, so CurrentThread returns null on the main thread
    // and Shutdown has no "Main" to free.
    if (record == nullptr) return;
    record->threadId = CurrentThreadId();
    record->state = kThreadRunning;
    ownRecord = record;
    mainRecord.store(record, std::memory_order_release);
}

Using::ModuleRegistration registration{"Quillmar::Thread", {"Quillmar::Memory"}, &Shutdown};

// The main thread gets "Main" before anything else can ask.
struct StartUp {
    StartUp() { Initialize(); }
} startUp;

}  // namespace

void Initialize() {
    Lock::CallOnce(initialized, &InitializeOnce, nullptr);
}

void Shutdown() {
    if (ThreadRecord* record = mainRecord.exchange(nullptr)) {
        // Runs while "Main" still exists, so a destructor that asks for the current thread on the
        // main thread still gets a valid record.
        ThreadLocalStorage::RunDestructors();
        if (ownRecord == record) ownRecord = nullptr;
        // Set before the free, for a Shutdown on another thread: that thread cannot clear the main
        // thread's slot, so CurrentThreadOwnRecord checks this flag instead.
        mainFreed.store(true, std::memory_order_release);
        FreeRecord(record);
    }
    DestroyDefaultPool();
}

bool CreateNamedThread(ThreadRecord** record, ThreadFunction entry, void* argument,
                       const char* name, uint32_t stackSize) {
    if (record != nullptr) *record = nullptr;
    if (record == nullptr || entry == nullptr) return false;
    Initialize();
    // One reference is for the caller and one for the new thread, so either may finish with the
    // record first.
    ThreadRecord* created = NewRecord(name, 2, true);
    if (created == nullptr) return false;
    created->entry = entry;
    created->argument = argument;
    created->state = kThreadRunning;  // before the thread exists, so it never waits for it

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        FreeRecord(created);
        return false;
    }
    bool started = true;
    if (stackSize > 0) {
        const size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
        started = pthread_attr_setstacksize(&attributes, size) == 0;
    }
    pthread_t thread;
    started = started && pthread_create(&thread, &attributes, &ThreadEntry, created) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        // No thread took over its reference, so the record is freed directly instead of being
        // released twice.
        FreeRecord(created);
        return false;
    }
    // Joining goes through the record's event, which any number of threads may wait on.
    pthread_detach(thread);
    // The thread signals once its id and name are in place.
    Lock::WaitEvent(created->handle, Lock::kInfinite);
    *record = created;
    return true;
}

void* ThreadEntry(void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    ownRecord = record;
    record->threadId = CurrentThreadId();
    // An unnamed thread keeps the kernel name it inherits from the thread that created it.
    if (record->name[0] != '\0') SetDebuggerThreadName(record->name, record->threadId);
    if (ThreadHook hook = threadStartHook.load(std::memory_order_acquire)) hook();
    // The creator's wait uses up this signal and so resets the event, leaving it free to mean
    // "finished" the next time.
    Lock::SignalEvent(record->handle);

    const intptr_t exitValue = record->entry(record->argument);
    // The slot still holds the record here, so the destructors and the end hook can still call
    // CurrentThread.
    ThreadLocalStorage::RunDestructors();
    if (ThreadHook hook = threadEndHook.load(std::memory_order_acquire)) hook();
    // Stored before FinishRecord marks the record finished, because a joiner may read the exit
    // value as soon as it sees that state.
    record->exitValue = exitValue;
    ownRecord = nullptr;
    FinishRecord(record);  // may free the record
    return reinterpret_cast<void*>(exitValue);
}

void FinishRecord(ThreadRecord* record) {
    bool last;
    {
        // A release that frees the record waits for this lock in Untrack, so the record and
        // its event outlive the wake-up even though our reference is already given up.
        Lock::CriticalSectionLock lock(LiveSetLock());
        // Given up before the finished state shows. With a count of 2 it drops to 1 here, and a
        // joiner that then releases brings it to 0 and frees the record itself.
        last = Lock::AtomicDecrement(&record->referenceCount) == 0;
        Lock::AtomicStore(&record->state, kThreadFinished);
        // With no reference left there can be no joiner to wake, so the signal is skipped.
        if (!last) Lock::SignalEvent(record->handle);
    }
    // Done outside the scope above, because FreeRecord takes the same lock in Untrack.
    if (last) FreeRecord(record);
}

void ReleaseThread(ThreadRecord* record) {
    if (record == nullptr) return;
    if (Lock::AtomicDecrement(&record->referenceCount) == 0) FreeRecord(record);
}

bool JoinThread(ThreadRecord* record) {
    // The state check is needed as well as the event: a thread that ends very quickly may signal
    // its finish before the creator has used up the start signal, and the two then count as one.
    // The state is stored before that signal, so a later join still returns.
    if (record == nullptr || IsFinished(record)) return true;
    // "Main" has no event, so waiting for it is refused instead of blocking.
    if (record->handle == nullptr) return false;
    if (!Lock::WaitEvent(record->handle, Lock::kInfinite)) return false;
    // The event wakes one waiter; pass the wake-up on to the next joiner.
    Lock::SignalEvent(record->handle);
    return true;
}

bool IsAlive(const ThreadRecord* record) {
    // Covers kThreadCreated (0) and kThreadRunning (1); only kThreadFinished is negative.
    return record != nullptr && Lock::AtomicLoad(&record->state) >= 0;
}

ThreadRecord* CurrentThreadOwnRecord() {
    // After Shutdown this does not bring "Main" back, because the once flag has already been used.
    Initialize();
    ThreadRecord* record = ownRecord;
    if (record == nullptr) return nullptr;
    if (mainFreed.load(std::memory_order_acquire) && pthread_equal(pthread_self(), mainThread)) {
        ownRecord = nullptr;  // Shutdown ran on another thread
        return nullptr;
    }
    return record;
}

ThreadRecord* CurrentThread() {
    ThreadRecord* record = CurrentThreadOwnRecord();
    // A worker's slot keeps the worker's own record while it runs a job, so the job's record is
    // reached through the link; between jobs that pointer is null.
    if (record != nullptr && record->poolLink != nullptr) {
        return record->poolLink->job.load(std::memory_order_acquire);
    }
    return record;
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(::gettid());
}

bool SetPriority(ThreadRecord* record, int32_t level) {
    if (record == nullptr || level < 0 || level >= kLevelCount) return false;
    // An id of 0 would mean the caller itself to setpriority, so a record without an id must not
    // get that far. A finished thread's id may already belong to another thread.
    if (record->threadId == 0 || IsFinished(record)) return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(record->threadId), kNiceOfLevel[level]) == 0;
}

bool GetPriority(const ThreadRecord* record, int32_t* level) {
    if (record == nullptr || level == nullptr) return false;
    if (record->threadId == 0 || IsFinished(record)) return false;
    // -1 is also a legal nice value, so only errno, cleared beforehand, tells a failure from a
    // result.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(record->threadId));
    if (nice == -1 && errno != 0) return false;
    for (int i = 0; i < kLevelCount; ++i) {
        // A nice value of 10 gives level 1; one between the table's entries, such as 7, matches
        // nothing and gives false.
        if (kNiceOfLevel[i] == nice) {
            *level = i;
            return true;
        }
    }
    return false;
}

bool IsAffinityValid(const Affinity& affinity) {
    if (affinity.mode == kAffinityAllCpus) return true;
    if (affinity.mode != kAffinitySingleCpu) return false;
    // The CPU_SETSIZE bound keeps the index inside a cpu_set_t, which SetAffinity relies on when
    // it tests and sets the bit. With 8 processors, 0 to 7 pass.
    return affinity.cpuIndex >= 0 && affinity.cpuIndex < CPU_SETSIZE &&
           affinity.cpuIndex < ProcessorCount();
}

bool SetAffinity(const Affinity& affinity, ThreadRecord* record) {
    if (record == nullptr || !IsAffinityValid(affinity)) return false;
    if (record->threadId == 0 || IsFinished(record)) return false;
    Initialize();
    cpu_set_t cpus;
    if (affinity.mode == kAffinitySingleCpu) {
        // A CPU can exist and still be closed to this process, for example when it was started
        // under taskset.
        if (!CPU_ISSET(affinity.cpuIndex, &allowedCpus)) return false;
        CPU_ZERO(&cpus);
        CPU_SET(affinity.cpuIndex, &cpus);
    } else {
        cpus = allowedCpus;
    }
    // By thread id: the pthread_t of a detached thread is not ours to keep using.
    if (sched_setaffinity(static_cast<pid_t>(record->threadId), sizeof(cpus), &cpus) != 0) {
        return false;
    }
    // Recorded only after the kernel has accepted the change, so a refusal leaves the previous
    // affinity in place.
    Lock::AtomicStore(&record->affinity.mode, affinity.mode);
    Lock::AtomicStore(&record->affinity.cpuIndex, affinity.cpuIndex);
    return true;
}

bool GetAffinity(const ThreadRecord* record, Affinity* affinity) {
    if (record == nullptr || affinity == nullptr) return false;
    const Affinity recorded{Lock::AtomicLoad(&record->affinity.mode),
                            Lock::AtomicLoad(&record->affinity.cpuIndex)};
    // A record that never had an affinity holds kAffinityUnset, which is not valid, so it ends
    // here with *affinity untouched.
    if (!IsAffinityValid(recorded)) return false;
    *affinity = recorded;
    return true;
}

bool SetDebuggerThreadName(const char* name, uint32_t threadId) {
    if (name == nullptr || threadId == 0) return false;
    // The kernel keeps 15 bytes and refuses longer names.
    char kernelName[16];
    // Stops at 15 bytes, leaving room for the NUL: "renderer-thread-1" becomes "renderer-thread".
    const size_t length = strnlen(name, sizeof(kernelName) - 1);
    std::memcpy(kernelName, name, length);
    kernelName[length] = '\0';
    if (threadId == CurrentThreadId()) {
        return pthread_setname_np(pthread_self(), kernelName) == 0;
    }
    // Another thread is named through its comm file, which needs only the kernel id and no
    // pthread_t. Even a ten-digit id makes a path of 31 characters, well within the buffer.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", threadId);
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, kernelName, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return written;
}

ThreadRecord* CreateJobRecord(ThreadFunction entry, void* argument) {
    // One reference is for whoever receives the job and one for the worker that runs it. No start
    // signal is sent here, so the event stays unsignalled until FinishRecord.
    ThreadRecord* record = NewRecord("", 2, true);
    if (record == nullptr) return nullptr;
    record->entry = entry;
    record->argument = argument;
    record->state = kThreadRunning;
    return record;
}

size_t LiveRecordCount() {
    Lock::CriticalSectionLock lock(LiveSetLock());
    return liveRecords == nullptr ? 0 : liveRecords->size();
}

void SetRecordFreedHook(RecordFreedHook hook) {
    // Pairs with the acquire load in FreeRecord, so what the caller wrote before installing the
    // hook is visible to the hook.
    recordFreedHook.store(hook, std::memory_order_release);
}

void SetThreadStartHooks(ThreadHook onStart, ThreadHook onEnd) {
    threadStartHook.store(onStart, std::memory_order_release);
    threadEndHook.store(onEnd, std::memory_order_release);
}

}  // namespace Quillmar::Thread
