/*
 * Checks how a unit joins local and remote bytes by comparing the bytes returned, the reads its
 * remote source saw and the writes its store received. The fixture supplies a unit with a
 * recording store and a counting source, and tests mark blocks present by first and last index.
 * Writes normally happen later on the storage thread, so a test waits on the log or shuts storage
 * down before it looks at stored bytes or slot counts. Holding the storage lock or filling the
 * pool forces the rarer paths.
 */
#include "streaming/storage/StorageUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "streaming/storage/StorageUnitTestSupport.h"

namespace Quillmar::Storage {
namespace {

using Testing::SourceRead;

// The usual unit has 100000 bytes: six full blocks and a seventh of 1696.
constexpr int64_t kBlock = 16384;

// Shows the head of the calling thread's error chain as "text (code, source)", or nothing when the
// chain is empty. Call it on the thread that made the failing read.
std::string NewestMessage() {
    const File::FileErrorState* state = File::GetFileErrorState();
    if (state == nullptr || state->head == nullptr) return {};
    return std::string(state->head->raw) + " (" + std::to_string(state->head->code) + ", " +
           std::to_string(state->head->source) + ")";
}

class StorageUnitTest : public Testing::StorageUnitFixture {};

TEST_F(StorageUnitTest, UnalignedReadFetchesItsBlockIntoOneSlotAndWritesItLater) {
    MakeUnit();
    MakePresent(0, 0);
    // Leaves block 1, bytes 16384 to 32767, as the only gap; the read at 20000 falls inside it.
    MakePresent(2, 6);
    std::string out(100, '\0');
    int64_t amount = 100;
    ASSERT_TRUE(unit_->FetchData(20000, &amount, out.data()));
    EXPECT_EQ(amount, 100);
    EXPECT_EQ(out, remoteBytes_.substr(20000, 100));
    const std::vector<SourceRead> reads = remote_->Reads();
    ASSERT_EQ(reads.size(), 1u);
    // The source is asked for the whole block although the caller wanted only 100 bytes.
    EXPECT_EQ(reads[0], (SourceRead{nullptr, kBlock, kBlock}));

    ASSERT_TRUE(log_->WaitForWrites(1));
    const auto writes = log_->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, kBlock);
    EXPECT_EQ(writes[0].length, uint32_t{kBlock});
    // A different thread shows that the write was queued and not made during the read.
    EXPECT_NE(writes[0].thread, std::this_thread::get_id());
    // Block 1 was the only gap, so writing it completes the file.
    EXPECT_TRUE(store_->IsFullyPresent() || store_->IsRangePresent(0, kUnitSize));
    EXPECT_EQ(StoredBytes(kBlock, kBlock), remoteBytes_.substr(kBlock, kBlock));
    // The slot goes back to the pool once written; shutting down waits for that.
    ShutdownStorage();
    EXPECT_EQ(BlockBufferPool::Instance().SlotsInUse(), 0);
}

TEST_F(StorageUnitTest, AlignedReadDownloadsIntoTheCallersBufferAndQueuesOneRun) {
    MakeUnit();
    std::string out(65536, '\0');
    int64_t amount = 65536;
    // Four whole missing blocks from a block boundary make one aligned piece, hence one remote
    // read and one write of 65536 bytes.
    ASSERT_TRUE(unit_->FetchData(0, &amount, out.data()));
    EXPECT_EQ(out, remoteBytes_.substr(0, 65536));
    const std::vector<SourceRead> reads = remote_->Reads();
    ASSERT_EQ(reads.size(), 1u);
    // The null destination is no real expectation; the next check compares the destination by
    // itself.
    EXPECT_EQ(reads[0], (SourceRead{nullptr, 0, 65536}));
    // Equal pointers prove that the source filled the caller's buffer directly, with no pool slot
    // in between.
    EXPECT_EQ(reads[0].destination, out.data());

    ASSERT_TRUE(log_->WaitForWrites(1));
    const auto writes = log_->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0);
    EXPECT_EQ(writes[0].length, 65536u);
    EXPECT_EQ(StoredBytes(0, 65536), remoteBytes_.substr(0, 65536));
}

TEST_F(StorageUnitTest, FullPoolWritesAlignedReadsAtOnceAndFailsUnalignedOnes) {
    MakeUnit();
    RunGuard most(AllocateRunExact(kMaxRunSlots));
    // The longest run and one more slot together use up the pool, as the check on SlotsInUse
    // confirms.
    RunGuard last(AllocateRunExact(1));
    ASSERT_TRUE(most && last);
    ASSERT_EQ(BlockBufferPool::Instance().SlotsInUse(), kPoolSlotCount);

    std::string out(2 * kBlock, '\0');
    int64_t amount = 2 * kBlock;
    // The aligned path has its bytes in the caller's buffer already, so it needs no slot to
    // succeed, only to postpone the write.
    ASSERT_TRUE(unit_->FetchData(kBlock, &amount, out.data()));
    EXPECT_EQ(out, remoteBytes_.substr(kBlock, 2 * kBlock));
    // Written on this thread before the read returned.
    EXPECT_TRUE(store_->IsRangePresent(kBlock, 2 * kBlock));
    const auto writes = log_->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].thread, std::this_thread::get_id());

    amount = 10;
    // The unaligned path has to read the whole block into a slot first, so it fails here. Block 5
    // is still missing, and 5 * 16384 + 7 is the 81927 in the message.
    EXPECT_FALSE(unit_->FetchData(5 * kBlock + 7, &amount, out.data()));
    EXPECT_EQ(NewestMessage(),
              "Quillmar::Storage::StorageUnit::FetchData - fail to fetch remote unaligned data: "
              "offset 81927 amount 10 (104, 4)");
}

TEST_F(StorageUnitTest, ReadsBeyondTheSizeFailAndReadsReachingBeyondItAreCut) {
    MakeUnit();
    MakePresent(0, 6);
    std::string out(5000, '\0');
    int64_t amount = 1;
    // An offset equal to the size is already outside the file, and the refusal leaves amount at 1
    // for the calls that follow.
    EXPECT_FALSE(unit_->FetchData(kUnitSize, &amount, out.data()));
    EXPECT_FALSE(unit_->FetchData(kUnitSize + 1, &amount, out.data()));
    EXPECT_FALSE(unit_->FetchData(0, &amount, nullptr));
    amount = 5000;
    // Only 300 bytes remain from 99700, so the 5000 asked for are cut and the smaller amount is
    // stored back.
    ASSERT_TRUE(unit_->FetchData(kUnitSize - 300, &amount, out.data()));
    EXPECT_EQ(amount, 300);
    EXPECT_EQ(out.substr(0, 300), remoteBytes_.substr(kUnitSize - 300));
    // All seven blocks are present, so a remote read would mean that a local byte was taken for
    // missing.
    EXPECT_TRUE(remote_->Reads().empty());
}

TEST_F(StorageUnitTest, ReadServesLocalPiecesAndFetchesOnlyTheMissingRuns) {
    MakeUnit();
    MakePresent(0, 0);
    MakePresent(3, 4);
    // [100, 99990): local, blocks 1-2 aligned, local, block 5 aligned, the short last block
    // unaligned (widened to the file's end).
    std::string out(99890, '\0');
    int64_t amount = 99890;
    ASSERT_TRUE(unit_->FetchData(100, &amount, out.data()));
    EXPECT_EQ(out, remoteBytes_.substr(100, 99890));
    // The last piece covers 98304 to 99990, which is 1686 bytes, but the source is asked for all
    // 1696 of the block so that it can be stored whole.
    EXPECT_EQ(remote_->Reads(), (std::vector<SourceRead>{{nullptr, kBlock, 2 * kBlock},
                                                         {nullptr, 5 * kBlock, kBlock},
                                                         {nullptr, 6 * kBlock, 1696}}));
    // One write for each remote read; the local pieces cause none.
    ASSERT_TRUE(log_->WaitForWrites(3));
    EXPECT_TRUE(store_->IsFullyPresent() || store_->IsRangePresent(0, kUnitSize));
    EXPECT_EQ(StoredBytes(0, kUnitSize), remoteBytes_);
}

TEST_F(StorageUnitTest, FailedFetchesPushTheirPieceAndKeepWhatWasServed) {
    MakeUnit();
    MakePresent(0, 0);
    remote_->SetFailing(true);
    std::string out(3 * kBlock, '\0');
    int64_t amount = 3 * kBlock;
    // Block 0 is served locally before the fetch of blocks 1 and 2 fails, so the message names
    // offset 16384 and 32768 bytes and not the whole read.
    EXPECT_FALSE(unit_->FetchData(0, &amount, out.data()));
    EXPECT_EQ(NewestMessage(),
              "Quillmar::Storage::StorageUnit::FetchData - fail to fetch remote aligned data: "
              "offset 16384 amount 32768 (104, 4)");
    EXPECT_EQ(out.substr(0, kBlock), remoteBytes_.substr(0, kBlock));
}

TEST_F(StorageUnitTest, WithoutABackingStoreTheRemoteSourceServesEverything) {
    unit_ = StorageUnitRef(Inode::GetInode(folder_.Path() + "/remote-only"), false);
    ASSERT_TRUE(unit_);
    auto remote = std::make_unique<Testing::CountingSource>(Testing::Pattern(40000, 2));
    // Ownership moves into the unit below; this plain pointer stays valid only while the unit
    // keeps the source.
    Testing::CountingSource* source = remote.get();
    unit_->SetSources(40000, nullptr, std::move(remote));
    std::string out(100, '\0');
    int64_t amount = 100;
    ASSERT_TRUE(unit_->FetchData(39950, &amount, out.data()));
    EXPECT_EQ(amount, 50);
    // With no block layout to respect, the read goes to the source unwidened, at its exact offset
    // and cut from 100 to 50 bytes.
    EXPECT_EQ(source->Reads(), (std::vector<SourceRead>{{nullptr, 39950, 50}}));
}

TEST_F(StorageUnitTest, MissingRunsAreWholeBlocksAndSayWhetherTheyReachTheEnd) {
    StorageUnit& unit = MakeUnit();
    MakePresent(2, 2);
    struct Case {
        int64_t offset, length;
        MissingRunRecord expected;
    };
    // Only block 2 is present. The first range ends in block 0, so its run stops there although
    // block 1 is missing too. The second meets block 2 before its end at 40100 and does not reach
    // it. The third lies in the present block and gives an empty record. The fourth skips the rest
    // of block 2 and finds block 3, which ends at 65536, past 52773. The last takes block 5 and
    // the short block 6, 18080 bytes in all.
    for (const Case& c : {Case{100, 200, {0, kBlock, 1, true}},
                          Case{100, 40000, {0, 2 * kBlock, 2, false}},
                          Case{2 * kBlock, 100, {0, 0, 0, false}},
                          Case{2 * kBlock + 5, 20000, {3 * kBlock, kBlock, 1, true}},
                          Case{90000, 10000, {5 * kBlock, kUnitSize - 5 * kBlock, 2, true}}}) {
        const MissingRunRecord run = GetMissingRun(unit, c.offset, c.length);
        EXPECT_EQ(run.offset, c.expected.offset) << c.offset << "+" << c.length;
        EXPECT_EQ(run.length, c.expected.length) << c.offset << "+" << c.length;
        EXPECT_EQ(run.blockCount, c.expected.blockCount) << c.offset << "+" << c.length;
        EXPECT_EQ(run.reachesEnd, c.expected.reachesEnd) << c.offset << "+" << c.length;
    }
}

TEST_F(StorageUnitTest, HandlesOfOneFileShareItsUnitUntilTheLastRelease) {
    const int32_t identity = Inode::GetInode(folder_.Path() + "/shared.bin");
    // Nobody holds the identity yet, and a lookup must not create a unit.
    EXPECT_FALSE(StorageUnitRef(identity, true));
    StorageUnitRef first(identity, false);
    StorageUnitRef second(identity, false);
    StorageUnitRef looked(identity, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(first.Get(), looked.Get());
    // A successful lookup counts as a reference just like the two acquisitions.
    EXPECT_EQ(first->referenceCount, 3);
    first.Reset();
    looked.Reset();
    // The temporary takes a reference and drops it again; the one in second keeps the unit
    // registered.
    EXPECT_TRUE(StorageUnitRef(identity, true));
    second.Reset();
    EXPECT_FALSE(StorageUnitRef(identity, true));
    // After the last release the identity is free, and an ordinary acquisition makes a new unit.
    EXPECT_NE(StorageUnitRef(identity, false).Get(), nullptr);
}

TEST_F(StorageUnitTest, LastReleaseDropsPendingWritesAndReleasesTheirRuns) {
    MakeUnit();
    {
        // The storage thread cannot reach the write while the lock is held here.
        Lock::CriticalSectionLock hold(Detail::StorageLock());
        RunGuard run(AllocateRunExact(2));
        ASSERT_TRUE(run);
        // QueueWrite and the Reset below both take the storage lock again on this thread, so the
        // test relies on a lock its owner can re-enter.
        ASSERT_TRUE(QueueWrite(*unit_.Get(), nullptr, run.Get(), 0, 2 * kBlock));
        // One use belongs to the guard and one to the queued write.
        EXPECT_EQ(BlockBufferPool::Instance().UseCount(RunFirstSlot(run.Get())), 2);
        unit_.Reset();
        // Destroying the unit gave back the queued write's use, so only the guard's is left.
        EXPECT_EQ(BlockBufferPool::Instance().UseCount(RunFirstSlot(run.Get())), 1);
    }
    EXPECT_TRUE(log_->destroyed);
    EXPECT_TRUE(log_->Writes().empty());
    // The guard has gone with its scope, so the pool must be empty again.
    EXPECT_EQ(BlockBufferPool::Instance().SlotsInUse(), 0);
    EXPECT_FALSE(StorageUnitRef(identity_, true));
}

TEST_F(StorageUnitTest, ShutdownWritesEverythingQueuedAndThenRefusesWrites) {
    StorageUnit& unit = MakeUnit();
    BlockBufferPool& pool = BlockBufferPool::Instance();
    for (int32_t block = 0; block < 6; ++block) {
        // Goes out of scope at the end of each turn; from then on only the queued write keeps the
        // slot.
        RunGuard run(AllocateRunExact(1));
        ASSERT_TRUE(run);
        std::memcpy(pool.RunData(run.Get()), remoteBytes_.data() + block * kBlock, kBlock);
        ASSERT_TRUE(QueueWrite(unit, nullptr, run.Get(), block * kBlock, kBlock));
    }
    // Returns after the storage thread has been joined, so the checks that follow need no wait.
    ShutdownStorage();
    EXPECT_EQ(log_->Writes().size(), 6u);
    EXPECT_EQ(StoredBytes(0, 6 * kBlock), remoteBytes_.substr(0, 6 * kBlock));
    EXPECT_EQ(pool.SlotsInUse(), 0);

    EXPECT_FALSE(IsStorageRunning());
    // Refused although unit_ still holds the unit, because acquiring tests whether storage is
    // running before it searches the registry.
    EXPECT_FALSE(AcquireStorageUnit(identity_, true));
    RunGuard run(AllocateRunExact(1));
    // The run itself is valid, so the refusal comes from the stopped storage alone.
    EXPECT_FALSE(QueueWrite(unit, nullptr, run.Get(), 6 * kBlock, 1696));
    // A unit that outlived the shutdown still reads, and is freed at its release.
    std::string out(10, '\0');
    int64_t amount = 10;
    // Block 0 was written during shutdown, so this read is purely local and needs no storage
    // thread.
    EXPECT_TRUE(unit.FetchData(0, &amount, out.data()));
    unit_.Reset();
    EXPECT_TRUE(log_->destroyed);

    // Storage starts over.
    ASSERT_TRUE(InitializeStorage());
    // A second call starts nothing and reports the storage that is already running.
    EXPECT_TRUE(InitializeStorage());
    EXPECT_TRUE(StorageUnitRef(identity_, false));
}

TEST_F(StorageUnitTest, StoredBlocksLargerThanASlotTakeSeveralOrAreServedUnkept) {
    // A trailer may state any power of two up to 1 GiB as its block size.
    struct Case {
        uint32_t blockSize;
        int64_t size;
        bool kept;  // the block fits a pool run, so it is written back
    };
    for (const Case& c : {Case{65536, 300000, true}, Case{4u << 20, 9000000, false}}) {
        SCOPED_TRACE(c.blockSize);
        const std::string path = folder_.Path() + "/big-" + std::to_string(c.blockSize);
        // One bit for each block, rounded up to whole bytes: 300000 bytes make 5 blocks of 65536
        // and 9000000 make 3 of 4 MiB, one byte in both cases.
        const int64_t bitfieldBytes = ((c.size + c.blockSize - 1) / c.blockSize + 7) / 8;
        // The zero bits mark every block as missing, so the read has to go to the remote source.
        std::string stored(static_cast<size_t>(c.size + bitfieldBytes), '\0');
        // The trailer follows the data and the bits: magic, version, file version, size and block
        // size, in that order.
        stored += "ptv3";
        Testing::Put32(stored, 3);
        Testing::Put32(stored, 1);
        Testing::Put64(stored, c.size);
        Testing::Put32(stored, c.blockSize);
        Testing::Spit(path, stored);
        auto file = OpenPartialFile(File::GetStackBelowStreaming(), path.c_str(), c.size, 1);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->GetBlockSize(), static_cast<int32_t>(c.blockSize));

        // Needed in each turn, because the turn before ended with a shutdown.
        ASSERT_TRUE(InitializeStorage());
        auto log = std::make_shared<Testing::StoreLog>();
        const std::string bytes = Testing::Pattern(static_cast<size_t>(c.size), 9);
        auto remote = std::make_unique<Testing::CountingSource>(bytes);
        Testing::CountingSource* source = remote.get();
        StorageUnitRef unit(Inode::GetInode(path), false);
        ASSERT_TRUE(unit);
        unit->SetSources(c.size, std::make_unique<Testing::RecordingStore>(std::move(file), log),
                         std::move(remote));

        std::string out(100, '\0');
        int64_t amount = 100;
        ASSERT_TRUE(unit->FetchData(int64_t{c.blockSize} + 7, &amount, out.data()));
        EXPECT_EQ(out, bytes.substr(c.blockSize + 7, 100));
        // A kept block is fetched whole from its start. One too large for a run is not widened:
        // just the 100 bytes at 4194311 are read, and nothing is stored.
        const SourceRead expected = c.kept ? SourceRead{nullptr, c.blockSize, c.blockSize}
                                           : SourceRead{nullptr, c.blockSize + 7, 100};
        EXPECT_EQ(source->Reads(), std::vector<SourceRead>{expected});
        // Drains the queue first, so an empty log for the large block means that no write was ever
        // queued.
        ShutdownStorage();
        const auto writes = log->Writes();
        ASSERT_EQ(writes.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(writes[0].offset, int64_t{c.blockSize});
        }
        EXPECT_EQ(BlockBufferPool::Instance().SlotsInUse(), 0);
    }
}

TEST_F(StorageUnitTest, ReadersOnSeveralThreadsGetTheirBytes) {
    MakeUnit(int64_t{40} * kBlock);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> got(kThreads);
    std::vector<char> ok(kThreads, 0);  // not vector<bool>: one element per thread
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string out(20 * kBlock + 333, '\0');
            int64_t amount = static_cast<int64_t>(out.size());
            // Each thread starts five blocks after the one before and reads over 20 blocks, so the
            // ranges overlap and several threads may fetch the same block.
            ok[t] = unit_->FetchData(t * 5 * kBlock + 17, &amount, out.data());
            got[t] = out;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(ok[t]) << t;
        EXPECT_EQ(got[t], remoteBytes_.substr(t * 5 * kBlock + 17, 20 * kBlock + 333)) << t;
    }
    ShutdownStorage();
    // The last thread starts in block 15 and ends 350 bytes into block 35, so together the reads
    // cover blocks 0 to 34 completely.
    EXPECT_EQ(StoredBytes(0, 35 * kBlock), remoteBytes_.substr(0, 35 * kBlock));
}

}  // namespace
}  // namespace Quillmar::Storage
