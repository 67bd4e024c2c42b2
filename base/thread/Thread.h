#pragma once
#include <cstddef>
#include <cstdint>

#include "base/lock/Event.h"

// Named threads. Every long-lived thread of the program starts through CreateNamedThread,
// which gives it a name, a reference-counted record and a start routine that destroys the
// thread's thread-local values when it ends. Pool jobs (ThreadPool.h) are handed out as
// records of the same kind.
namespace Quillmar::Thread {

struct PoolWorker;

// A thread's body: takes the argument given at creation, returns the exit value.
using ThreadFunction = intptr_t (*)(void* argument);

// Destroys a thread-local value.
using ValueDestructor = void (*)(void* value);

enum ThreadState : int32_t {
    kThreadCreated = 0,
    kThreadRunning = 1,  // released to run, or running
    kThreadFinished = -1,
};

enum AffinityMode : int32_t {
    kAffinityUnset = -1,  // no affinity has been set through SetAffinity
    kAffinitySingleCpu = 0,
    kAffinityAllCpus = 1,
};

struct Affinity {
    int32_t mode;      // AffinityMode; any other value is invalid
    int32_t cpuIndex;  // the CPU number for kAffinitySingleCpu
};

// Levels 0 to 6, lowest to highest. On Linux they are the nice values 19, 10, 5, 0, -5, -10 and
// -20 of the thread; raising a thread above its current level needs CAP_SYS_NICE.
enum PriorityLevel : int32_t {
    kPriorityIdle = 0,
    kPriorityLowest = 1,
    kPriorityBelowNormal = 2,
    kPriorityNormal = 3,
    kPriorityAboveNormal = 4,
    kPriorityHighest = 5,
    kPriorityTimeCritical = 6,
};

// One block: these fields, then the name. Fields that other threads read while the thread
// runs (state, referenceCount, affinity) are only accessed atomically; read them through the
// functions below.
struct ThreadRecord {
    // Signalled when the thread (or job) has finished; null for the "Main" record.
    Lock::EventHandle handle;
    uint32_t threadId;  // the kernel's thread id; a pool job carries its worker's
    Affinity affinity;  // the last one SetAffinity applied; kAffinityUnset before
    void* argument;
    ThreadFunction entry;
    int32_t state;           // ThreadState
    int32_t referenceCount;  // 2 at creation (creator and thread), 1 for "Main"
    intptr_t exitValue;      // valid once the state is kThreadFinished
    // The worker of a pool job, and of a worker's own record once it has taken a job.
    PoolWorker* poolLink;
    const char* name;  // points behind the fixed fields; "" when none was given
};

// Idempotent and safe to call from several threads at once. Makes the calling thread's
// "Main" record (the first caller is the program's main thread, from the module's static
// registration). Every entry point below calls it as needed.
void Initialize();

// The module's shutdown: destroys the calling thread's slot values, frees "Main" (after which
// CurrentThread on the main thread is null) and destroys the default pool. Calling it again
// does nothing.
void Shutdown();

// Starts entry(argument) on a new thread. stackSize 0 means the default stack; a positive
// size below the system minimum (PTHREAD_STACK_MIN) is raised to it. The kernel name is the
// first 15 bytes of name; the record keeps all of it. On return the thread runs, its record
// carries its thread id and its kernel name is set. The caller owns one reference. False, with
// *record null, for a null entry or record pointer or when the thread cannot be started.
bool CreateNamedThread(ThreadRecord** record, ThreadFunction entry, void* argument,
                       const char* name, uint32_t stackSize = 0);

// Gives back one reference; the last one frees the record. Nothing for null.
void ReleaseThread(ThreadRecord* record);

// Waits until the thread or pool job has finished; does not release the record. Any number of
// threads may join one record. True at once for null and for a finished record; false for a
// record that cannot be waited for ("Main"). The caller must hold a reference.
bool JoinThread(ThreadRecord* record);

// Non-null and not finished.
bool IsAlive(const ThreadRecord* record);

// The calling thread's record: "Main" in the thread that initialised the layer, the job's
// record inside a pool job (null in a worker between jobs), null in threads the layer did not
// start. No reference is added.
ThreadRecord* CurrentThread();

// The calling thread's own record (a pool worker's, not its job's): null exactly in threads the
// layer did not start, and on the main thread after Shutdown.
ThreadRecord* CurrentThreadOwnRecord();

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

// False for a null or finished record, a level outside 0 to 6, or when the system refuses
// (raising without the privilege).
bool SetPriority(ThreadRecord* record, int32_t level);
// The thread's level. False, with *level unchanged, when the thread's nice value is not one of
// the table's or cannot be read.
bool GetPriority(const ThreadRecord* record, int32_t* level);

// kAffinityAllCpus is valid; kAffinitySingleCpu is valid for 0 <= cpuIndex < the processor
// count (and below CPU_SETSIZE); nothing else is.
bool IsAffinityValid(const Affinity& affinity);
// Runs the thread on the one CPU, or on every CPU the process may use. False for an invalid
// affinity, a null or finished record, a CPU the process may not use, or a refusal; the
// record keeps its previous affinity then.
bool SetAffinity(const Affinity& affinity, ThreadRecord* record);
// The affinity SetAffinity last applied; false when none was.
bool GetAffinity(const ThreadRecord* record, Affinity* affinity);

// Sets the kernel name of a thread of this process to the first 15 bytes of name, which is
// what debuggers and ps show. False when the thread is gone or the name cannot be set.
bool SetDebuggerThreadName(const char* name, uint32_t threadId);

// The start routine of every thread made by CreateNamedThread; its argument is the record.
// Not to be called otherwise.
void* ThreadEntry(void* record);

// A value of a thread that the layer did not start, destroyed when that thread ends.
struct ExitCallback {
    uint32_t threadId;
    void* value;
    ValueDestructor destructor;
};
inline constexpr int kMaxExitCallbacks = 16;

// Registers value for destruction when the calling thread ends (or at the latest at the
// thread-local module's shutdown). Dropped without a report when 16 are held or the destructor
// is null.
void AddExitCallback(void* value, ValueDestructor destructor);
// Runs and removes the entries of the thread id. Called for a thread when it ends; when called
// on the thread itself, a slot holding an entry's value is cleared before the value is
// destroyed.
void RunExitCallbacks(uint32_t threadId);

// For the pool: a record with no name, the given entry and argument, state kThreadRunning, two
// references and a completion event. Null when it cannot be had.
ThreadRecord* CreateJobRecord(ThreadFunction entry, void* argument);

// For the runner of a record (its thread, or the pool worker of a job), once the exit value is
// stored: gives up the runner's reference, marks the record finished and wakes its joiners. A
// joiner that wakes, or sees the finished state, can rely on the runner no longer holding the
// record, so the joiner's own release frees it.
void FinishRecord(ThreadRecord* record);

// Diagnostics and tests: the number of records not yet freed, and a hook called (outside any
// lock, from the releasing thread) with the address of every record just freed.
size_t LiveRecordCount();
using RecordFreedHook = void (*)(const ThreadRecord* record);
void SetRecordFreedHook(RecordFreedHook hook);

// Run on every thread that CreateNamedThread starts (pool workers too): onStart before the
// thread's entry, onEnd after it and its thread-local values. The crash reporter gives each
// such thread its signal stack this way. Null removes one; set them before threads start.
using ThreadHook = void (*)();
void SetThreadStartHooks(ThreadHook onStart, ThreadHook onEnd);

}  // namespace Quillmar::Thread
