#include "base/thread/ThreadPool.h"

#include <new>

#include "base/lock/Atomic.h"
#include "base/lock/CallOnce.h"

namespace Quillmar::Thread {

namespace {

constinit Lock::OnceFlag defaultPoolMade;
constinit std::atomic<ThreadPool*> defaultPool{nullptr};

void FreeWorker(PoolWorker* worker) {
    Util::CloseHandleHolder(&worker->go);
    Util::CloseHandleHolder(&worker->ready);
    delete worker;
}

}  // namespace

PoolWorker* StartPoolWorker(ThreadPool* pool) {
    PoolWorker* worker = new (std::nothrow) PoolWorker;
    if (worker == nullptr) return nullptr;
    worker->pool = pool;
    if (Lock::CreateAutoResetEvent(&worker->go) == nullptr ||
        Lock::CreateAutoResetEvent(&worker->ready) == nullptr ||
        !CreateNamedThread(&worker->record, &PoolWorkerMain, worker, kPoolWorkerName)) {
        FreeWorker(worker);
        return nullptr;
    }
    // The worker reads these only after its first "go".
    SetAffinity(pool->workerAffinity, worker->record);
    GetPriority(worker->record, &worker->savedPriority);
    GetAffinity(worker->record, &worker->savedAffinity);
    return worker;
}

void StopPoolWorker(PoolWorker* worker) {
    if (worker == nullptr) return;
    // A worker whose thread never started has nobody to signal "ready".
    if (worker->record != nullptr) {
        // Idle now (a running job has finished), so the empty entry is read after "go".
        Lock::WaitEvent(worker->ready, Lock::kInfinite);
        worker->entry = nullptr;
        Lock::SignalEvent(worker->go);
        JoinThread(worker->record);
        ReleaseThread(worker->record);
    }
    FreeWorker(worker);
}

intptr_t PoolWorkerMain(void* argument) {
    PoolWorker* worker = static_cast<PoolWorker*>(argument);
    Lock::SignalEvent(worker->ready);
    Lock::WaitEvent(worker->go, Lock::kInfinite);
    while (worker->entry != nullptr) {
        ThreadRecord* job = worker->job.load(std::memory_order_acquire);
        Lock::AtomicStore(&job->state, kThreadRunning);
        job->exitValue = worker->entry(worker->argument);

        // A job may have changed the worker's priority or affinity; the next one starts clean.
        if (worker->savedPriority >= 0) SetPriority(worker->record, worker->savedPriority);
        if (worker->savedAffinity.mode != kAffinityUnset) {
            SetAffinity(worker->savedAffinity, worker->record);
        }
        worker->job.store(nullptr, std::memory_order_release);
        worker->entry = nullptr;
        worker->argument = nullptr;
        // Idle before the job counts as finished, so whoever joined it can submit again even
        // to a pool at its maximum. A submitter that takes us now still waits for "ready".
        {
            Lock::CriticalSectionLock lock(worker->pool->lock);
            worker->pool->idleWorkers.push_back(worker);
        }
        FinishRecord(job);
        Lock::SignalEvent(worker->ready);
        Lock::WaitEvent(worker->go, Lock::kInfinite);
    }
    Lock::SignalEvent(worker->ready);
    return 0;
}

bool CreateThreadPool(ThreadPool** pool, uint32_t initialWorkers, uint32_t maximumWorkers,
                      const Affinity& workerAffinity) {
    if (pool == nullptr) return false;
    *pool = nullptr;
    ThreadPool* created = new (std::nothrow) ThreadPool;
    if (created == nullptr) return false;
    {
        Lock::CriticalSectionLock lock(created->lock);
        created->open = true;  // also with no initial worker: workers are made on demand
        created->maximumWorkers = maximumWorkers;
        created->workerAffinity = workerAffinity;
        for (uint32_t i = 0; i < initialWorkers; ++i) {
            PoolWorker* worker = StartPoolWorker(created);
            if (worker == nullptr) break;
            created->idleWorkers.push_back(worker);
            created->allWorkers.push_back(worker);
        }
    }
    *pool = created;
    return true;
}

void DestroyThreadPool(ThreadPool* pool) {
    if (pool == nullptr) return;
    std::vector<PoolWorker*> workers;
    {
        Lock::CriticalSectionLock lock(pool->lock);
        pool->idleWorkers.clear();
        pool->open = false;
        workers.swap(pool->allWorkers);
    }
    // Unlocked: a worker finishing its job takes the lock to put itself back on the idle list.
    for (PoolWorker* worker : workers) StopPoolWorker(worker);
    delete pool;
}

bool SubmitJob(ThreadPool* pool, ThreadFunction entry, void* argument, ThreadRecord** job) {
    if (job != nullptr) *job = nullptr;
    if (entry == nullptr || job == nullptr) return false;  // a null entry would stop the worker
    if (pool == nullptr) pool = DefaultPool();
    if (pool == nullptr) return false;

    ThreadRecord* record = CreateJobRecord(entry, argument);
    if (record == nullptr) return false;
    PoolWorker* worker = nullptr;
    {
        Lock::CriticalSectionLock lock(pool->lock);
        if (pool->open) {
            if (!pool->idleWorkers.empty()) {
                worker = pool->idleWorkers.back();
                pool->idleWorkers.pop_back();
            } else if (pool->maximumWorkers == 0 ||
                       pool->allWorkers.size() < pool->maximumWorkers) {
                worker = StartPoolWorker(pool);
                if (worker != nullptr) pool->allWorkers.push_back(worker);
            }
        }
    }
    if (worker == nullptr) {
        ReleaseThread(record);
        ReleaseThread(record);
        return false;
    }

    // Until "ready" the worker may still be finishing its previous job.
    Lock::WaitEvent(worker->ready, Lock::kInfinite);
    record->threadId = worker->record->threadId;
    record->poolLink = worker;
    worker->record->poolLink = worker;
    worker->job.store(record, std::memory_order_release);
    worker->entry = entry;
    worker->argument = argument;
    *job = record;
    Lock::SignalEvent(worker->go);
    return true;
}

bool SubmitDetachedJob(ThreadPool* pool, ThreadFunction entry, void* argument) {
    ThreadRecord* job = nullptr;
    if (!SubmitJob(pool, entry, argument, &job)) return false;
    ReleaseThread(job);
    return true;
}

ThreadPool* DefaultPool() {
    Lock::CallOnce(
        defaultPoolMade,
        [](void*) {
            ThreadPool* pool = nullptr;
            if (CreateThreadPool(&pool, 1, 0, Affinity{kAffinityAllCpus, 0})) {
                defaultPool.store(pool, std::memory_order_release);
            }
        },
        nullptr);
    return defaultPool.load(std::memory_order_acquire);
}

void DestroyDefaultPool() {
    DestroyThreadPool(defaultPool.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace Quillmar::Thread
