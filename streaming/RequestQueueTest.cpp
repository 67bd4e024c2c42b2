/*
 * Drives the queue with the storage unit, source and write log that the fixture provides. The
 * tests make requests, let the worker thread or Drain serve them, and check what the waiter is
 * told, the state, the reference counts and the reads the source saw. Where requests must stay
 * queued, the queue is started paused. Stored bytes are looked at only after the wait, because a
 * fetched run may not be written yet.
 */
#include "streaming/RequestQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streaming/storage/StorageUnitTestSupport.h"

namespace Quillmar::Streaming {
namespace {

using Storage::Testing::SourceRead;
using State = QueueRequestState;

constexpr int64_t kBlock = 16384;

// Holds a request for the test's scope.
struct RequestHolder {
    explicit RequestHolder(QueueRequest* r) : request(r) {}
    ~RequestHolder() { ReleaseQueueRequest(request); }
    RequestHolder(const RequestHolder&) = delete;
    RequestHolder& operator=(const RequestHolder&) = delete;
    QueueRequest* operator->() const { return request; }
    QueueRequest* request;
};

class RequestQueueTest : public Storage::Testing::StorageUnitFixture {
protected:
    void TearDown() override {
        // The worker ends first, so that it no longer fetches while the fixture is taken down.
        queue_.Stop();
        StorageUnitFixture::TearDown();
    }
    QueueRequest* Make(int64_t offset, int64_t size) { return MakeQueueRequest(unit_, offset, size); }

    struct Outcome {
        bool result;
        int32_t status;
    };
    // Submits the request and waits for it as a reader would.
    Outcome SubmitAndWait(QueueRequest* request, uint32_t periodMs = kRequestWaitPeriodMs) {
        queue_.Submit(request);
        Outcome outcome{false, -1};
        outcome.result = WaitForQueueRequest(request, &outcome.status, periodMs);
        return outcome;
    }

    BasicQueue queue_;
};

TEST_F(RequestQueueTest, RequestsStartPresentMissingOrNotStreamed) {
    MakeUnit();
    MakePresent(0, 1);
    // Bytes 100 to 30099 lie in blocks 0 and 1, both present.
    RequestHolder present(Make(100, 30000));
    EXPECT_EQ(present->state.load(), State::kPresent);
    EXPECT_EQ(present->pendingCount.load(), 0);
    // Bytes 30000 to 39999 reach from block 1 into block 2, which is missing; one missing block is
    // enough.
    RequestHolder missing(Make(30000, 10000));
    EXPECT_EQ(missing->state.load(), State::kMissing);
    EXPECT_EQ(missing->pendingCount.load(), 1);
    const Storage::StorageUnitRef none(Inode::GetInode(folder_.Path() + "/no-unit"), true);
    RequestHolder notStreamed(MakeQueueRequest(none, 0, 10));
    EXPECT_EQ(notStreamed->state.load(), State::kNotStreamed);
    EXPECT_FALSE(notStreamed->unit);

    queue_.NotifyPresent(present.request);
    queue_.NotifyNotStreamed(notStreamed.request);
    EXPECT_EQ(present->referenceCount.load(), 1);
    // One reference is unit_ itself, two belong to the requests that found the unit; the third
    // request has none.
    EXPECT_EQ(notStreamed->referenceCount.load(), 1);
    // A request holds its unit.
    EXPECT_EQ(unit_->referenceCount, 3);
}

TEST_F(RequestQueueTest, ASubmittedRequestIsFetchedWrittenAndThenPresent) {
    MakeUnit();
    MakePresent(2, 2);
    ASSERT_TRUE(queue_.Start(false));
    // Bytes 1000 to 60999 touch blocks 0 to 3. Block 2 is already there, so the missing ones form
    // two runs: blocks 0 and 1, then block 3.
    RequestHolder request(Make(1000, 60000));
    const Outcome outcome = SubmitAndWait(request.request);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(request->state.load(), State::kPresent);
    EXPECT_TRUE(store_->IsRangePresent(1000, 60000));
    EXPECT_EQ(StoredBytes(0, 4 * kBlock), remoteBytes_.substr(0, 4 * kBlock));
    EXPECT_EQ(remote_->Reads(), (std::vector<SourceRead>{{nullptr, 0, 2 * kBlock},
                                                         {nullptr, 3 * kBlock, kBlock}}));
}

TEST_F(RequestQueueTest, ARangeLongerThanThePoolIsFetchedRunByRunWithoutRefetching) {
    constexpr int64_t kSize = 300 * kBlock + 5;
    MakeUnit(kSize);
    ASSERT_TRUE(queue_.Start(false));
    RequestHolder request(Make(0, kSize));
    const Outcome outcome = SubmitAndWait(request.request);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.status, 0);
    std::vector<SourceRead> reads = remote_->Reads();
    int64_t next = 0;
    for (const SourceRead& read : reads) {
        // Each read has to start where the one before ended: a gap would be a lost run, an overlap
        // a second fetch of blocks whose write may still be queued. The last read must end with
        // the 5 odd bytes of block 300, not at a block's end.
        EXPECT_EQ(read.offset, next);
        EXPECT_LE(read.length, int64_t{Storage::kMaxRunSlots} * kBlock);
        next = read.offset + read.length;
    }
    EXPECT_EQ(next, kSize);
    EXPECT_EQ(StoredBytes(0, kSize), remoteBytes_);
}

TEST_F(RequestQueueTest, AFailedBackgroundWriteEndsTheWaitWithAFailure) {
    MakeUnit();
    {
        std::lock_guard<std::mutex> hold(log_->lock);
        // The fetch works and only the write fails, so the range is not present at the end and
        // CompleteRequestPart leaves kWriteFailed in place.
        log_->failWrites = true;
    }
    ASSERT_TRUE(queue_.Start(false));
    RequestHolder request(Make(0, 3 * kBlock));
    const Outcome outcome = SubmitAndWait(request.request);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(request->state.load(), State::kWriteFailed);
}

TEST_F(RequestQueueTest, AFetchThatKeepsFailingIsGivenUpAsAFailure) {
    MakeUnit();
    remote_->SetFailing(true);
    ASSERT_TRUE(queue_.Start(false));
    RequestHolder request(Make(0, 100));
    // Each failure signals the event, so the four looks are used up without waiting out the
    // hour-long period.
    const Outcome outcome = SubmitAndWait(request.request);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.status, 2);
    // Giving up stored kCancelled over kNotStreamed; the status still says failed because the wait
    // remembered the failure.
    EXPECT_EQ(request->state.load(), State::kCancelled);
    // How many tries fit in before the cancel depends on timing.
    EXPECT_GE(remote_->Reads().size(), 1u);
    queue_.Stop();
    // Either the worker has dropped the cancelled request or Stop has; in both cases the test's
    // reference is the one left.
    EXPECT_EQ(queue_.QueuedCount(), 0u);
    EXPECT_EQ(request->referenceCount.load(), 1);
}

TEST_F(RequestQueueTest, AWaitThatRunsOutCancelsAndStillCountsAsPending) {
    MakeUnit();
    ASSERT_TRUE(queue_.Start(true));
    RequestHolder request(Make(0, 100));
    // Paused: nothing happens to it, so every look finds it still missing.
    const Outcome outcome = SubmitAndWait(request.request, 1);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(request->state.load(), State::kCancelled);
    EXPECT_TRUE(request->cancelled.load());
    // Drained, the queue drops the cancelled request without fetching it.
    ASSERT_TRUE(queue_.Drain());
    EXPECT_EQ(queue_.QueuedCount(), 0u);
    EXPECT_TRUE(remote_->Reads().empty());
    EXPECT_EQ(request->referenceCount.load(), 1);
}

TEST_F(RequestQueueTest, StopOnAnIdleWorkerReturnsAndReleasesEveryRequest) {
    MakeUnit();
    ASSERT_TRUE(queue_.Start(false));
    queue_.Stop();
    // Paused, the worker leaves the requests queued, so the count of 2, the test's reference and
    // the queue's, holds still.
    ASSERT_TRUE(queue_.Start(true));
    std::vector<QueueRequest*> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(Make(i * kBlock, 10));
        queue_.Submit(requests.back());
        EXPECT_EQ(requests.back()->referenceCount.load(), 2);
    }
    EXPECT_EQ(queue_.QueuedCount(), 3u);
    queue_.Stop();
    EXPECT_EQ(queue_.QueuedCount(), 0u);
    for (QueueRequest* request : requests) {
        EXPECT_EQ(request->referenceCount.load(), 1);
        ReleaseQueueRequest(request);
    }
    EXPECT_TRUE(remote_->Reads().empty());
    // The worker starts again after a stop.
    ASSERT_TRUE(queue_.Start(false));
    // Stop left its flag set, so this request is served only if Start cleared it.
    RequestHolder request(Make(0, 10));
    queue_.Submit(request.request);
    EXPECT_TRUE(WaitForQueueRequest(request.request, nullptr));
}

TEST_F(RequestQueueTest, DrainServesThePausedQueueOnTheCallingThread) {
    MakeUnit();
    ASSERT_TRUE(queue_.Start(true));
    RequestHolder first(Make(0, 100));
    // 18000 bytes from the start of block 5 reach into block 6.
    RequestHolder second(Make(5 * kBlock, 18000));
    queue_.Submit(first.request);
    queue_.Submit(second.request);
    ASSERT_TRUE(queue_.Drain());
    EXPECT_EQ(queue_.QueuedCount(), 0u);
    int32_t status = -1;
    // The event keeps a signal given before the wait, so it does not matter whether the write
    // ended during Drain.
    EXPECT_TRUE(WaitForQueueRequest(first.request, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitForQueueRequest(second.request, &status));
    EXPECT_EQ(status, 0);

    remote_->SetFailing(true);
    RequestHolder failing(Make(2 * kBlock, 100));
    queue_.Submit(failing.request);
    EXPECT_FALSE(queue_.Drain());
    EXPECT_EQ(failing->state.load(), State::kNotStreamed);
    EXPECT_EQ(queue_.QueuedCount(), 1u);
}

TEST_F(RequestQueueTest, APoolFullOfQueuedWritesDelaysTheFetchInsteadOfFailingIt) {
    MakeUnit();
    ASSERT_TRUE(queue_.Start(false));
    RequestHolder request(Make(3 * kBlock, 100));
    {
        // Every slot waits for the storage thread, which cannot write before the lock is left.
        Lock::CriticalSectionLock hold(Storage::Detail::StorageLock());
        // The two runs together fill the pool, as the check after the loop confirms. Each guard
        // ends with its turn, but the queued writes keep the slots in use.
        for (const int32_t slots : {Storage::kMaxRunSlots, 1}) {
            Storage::RunGuard run(Storage::AllocateRunExact(slots));
            ASSERT_TRUE(run);
            ASSERT_TRUE(Storage::QueueWrite(*unit_.Get(), nullptr, run.Get(), 0, slots * kBlock));
        }
        ASSERT_EQ(Storage::BlockBufferPool::Instance().SlotsInUse(), Storage::kPoolSlotCount);
        queue_.Submit(request.request);
    }
    int32_t status = -1;
    EXPECT_TRUE(WaitForQueueRequest(request.request, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(remote_->Reads(), (std::vector<SourceRead>{{nullptr, 3 * kBlock, kBlock}}));
}

TEST_F(RequestQueueTest, ARequestOutlivesItsUnitsOtherHolders) {
    MakeUnit();
    ASSERT_TRUE(queue_.Start(true));
    // Not in a RequestHolder, since it must be released before the check that the unit is gone.
    QueueRequest* request = Make(0, 100);
    queue_.Submit(request);
    unit_.Reset();
    // The request's own reference keeps the unit alive.
    EXPECT_FALSE(log_->destroyed);
    queue_.Resume();
    int32_t status = -1;
    EXPECT_TRUE(WaitForQueueRequest(request, &status));
    EXPECT_EQ(status, 0);
    ReleaseQueueRequest(request);
    // The waiter may be signalled before ProcessOneRequest drops its own reference, so the worker
    // has to end before the request is certain to have let go of the unit.
    queue_.Stop();
    // The storage thread may drop the last reference; it has once it has ended.
    Storage::ShutdownStorage();
    EXPECT_TRUE(log_->destroyed);
}

}  // namespace
}  // namespace Quillmar::Streaming
