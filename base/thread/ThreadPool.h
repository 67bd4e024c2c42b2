#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/thread/Thread.h"

// A small pool of named worker threads. A job is handed to an idle worker (or a new one, up to
// the pool's maximum) and the caller gets a ThreadRecord for it, which JoinThread waits on and
// whose exitValue is the job's result.
namespace Quillmar::Thread {

struct ThreadPool;

// One worker thread. The submitter that takes a worker off the idle list waits for "ready"
// before it writes the job fields; the worker reads them after "go". Both events are
// auto-reset, so each signal hands over to exactly one side.
struct PoolWorker {
    ThreadRecord* record = nullptr;  // the worker's own thread
    ThreadPool* pool = nullptr;
    Lock::EventHandle go = nullptr;
    Lock::EventHandle ready = nullptr;
    std::atomic<ThreadRecord*> job{nullptr};  // the current job; null between jobs
    ThreadFunction entry = nullptr;           // null tells the worker to end
    void* argument = nullptr;
    // Put back after every job; a saved priority of -1 or an unset affinity is left alone.
    int32_t savedPriority = -1;
    Affinity savedAffinity{kAffinityUnset, 0};
};

struct ThreadPool {
    bool open = false;            // accepts jobs; guarded by lock
    uint32_t maximumWorkers = 0;  // 0: no limit
    Lock::CriticalSection lock;
    std::vector<PoolWorker*> idleWorkers;  // guarded by lock
    std::vector<PoolWorker*> allWorkers;   // guarded by lock
    Affinity workerAffinity{kAffinityAllCpus, 0};
};

inline constexpr const char kPoolWorkerName[] = "Quillmar Thread Pool Worker";

// Starts initialWorkers workers (fewer when one cannot be started) that run on workerAffinity.
// False, with *pool null, only for a null pool pointer or when the pool itself cannot be had.
bool CreateThreadPool(ThreadPool** pool, uint32_t initialWorkers, uint32_t maximumWorkers,
                      const Affinity& workerAffinity);

// Closes the pool, waits for running jobs to finish, stops every worker and frees the pool.
// No submission to the pool may be in progress or follow. Nothing for null.
void DestroyThreadPool(ThreadPool* pool);

// Runs entry(argument) on a worker of the pool (null: the default pool). On success *job holds
// the job's record, of which the caller owns one reference. False, with *job null, for a null
// entry or job pointer, a closed pool, or a pool at its maximum with every worker busy.
bool SubmitJob(ThreadPool* pool, ThreadFunction entry, void* argument, ThreadRecord** job);

// SubmitJob without keeping the record.
bool SubmitDetachedJob(ThreadPool* pool, ThreadFunction entry, void* argument);

// The default pool, made on first use (one worker, no maximum, all CPUs) by exactly one
// caller. Null after DestroyDefaultPool, and when it could not be made.
ThreadPool* DefaultPool();
// Destroys the default pool when one was made (at the thread module's shutdown).
void DestroyDefaultPool();

// Worker life, for the pool's own use. StartPoolWorker starts a worker and applies the pool's
// affinity, null when it cannot; StopPoolWorker waits for it to be idle, ends it and frees it.
PoolWorker* StartPoolWorker(ThreadPool* pool);
void StopPoolWorker(PoolWorker* worker);
intptr_t PoolWorkerMain(void* worker);

}  // namespace Quillmar::Thread
