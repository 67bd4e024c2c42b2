/*
 * Tests the allocator layers in two ways. The MemoryChain fixture stacks chosen layers on a
 * Recorder, a bottom layer that logs each operation as it arrives and keeps freed memory readable,
 * so tests can check what the layers did to sizes, addresses and freed bytes. The other tests go
 * through the public calls on the real process chain, covering fills, alignment, impossible sizes
 * and threads; shutdown is tested in a child process, since it cannot be undone. The last test
 * runs BuildOnce on a head of its own.
 */
#include "base/memory/Memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace Quillmar::Memory {
namespace {

// Checks the half-open range from..to; an empty range passes.
bool AllBytes(const void* block, size_t from, size_t to, uint8_t value) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

// Neighbouring bytes differ (1, 8, 15 and so on, wrapping at 256: index 37 gives 260, stored as
// 4), so neither a uniform fill nor content shifted by one byte would pass HasPattern.
void Pattern(void* block, size_t size) {
    auto* bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
}

bool HasPattern(const void* block, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<uint8_t>(i * 7 + 1)) return false;
    }
    return true;
}

// ---- A bottom layer that records what reaches it and never gives memory back, so that a
// test can look at a block after the chain has freed it.

struct Call {
    int32_t opcode;
    size_t size;
    void* block;
    int64_t oldSize;
};

// Layer entries are plain function pointers without room for an object, so the static functions
// find their recorder through current. Only one Recorder can therefore be in use at a time.
class Recorder {
public:
    static constexpr size_t kLargest = 1 << 20;  // larger requests fail, after being recorded

    Recorder() { current = this; }
    ~Recorder() {
        // Releases the blocks here, including those the chain has already freed, because Keep only
        // logs a free.
        for (auto& [block, size] : blocks) std::free(block);
        current = nullptr;
    }

    std::vector<Call> calls;
    std::map<void*, size_t> blocks;  // everything handed out, freed or not
    static Recorder* current;

    static bool Allocate(Layer*, MemoryOperation& op) {
        // Logged before the operation is changed, so a Call shows what the layer above sent, not
        // the answer.
        current->calls.push_back({op.opcode, op.size, op.block, op.oldSize});
        // The extra byte gives a zero-byte request a real block; the limit is tested first, so the
        // addition cannot wrap.
        op.block = op.size <= kLargest ? std::malloc(op.size + 1) : nullptr;
        if (op.block) current->blocks[op.block] = op.size;
        return op.block != nullptr;
    }
    static bool SizeQuery(Layer*, MemoryOperation& op) {
        current->calls.push_back({op.opcode, op.size, op.block, op.oldSize});
        // Finds blocks by the address handed out here. A layer that shifts addresses must undo its
        // shift first, or the answer is -1.
        auto found = current->blocks.find(op.block);
        op.oldSize = found != current->blocks.end() ? static_cast<int64_t>(found->second) : -1;
        return true;
    }
    // Serves both free and shutdown: logs the call and reports success.
    static bool Keep(Layer*, MemoryOperation& op) {
        current->calls.push_back({op.opcode, op.size, op.block, op.oldSize});
        return true;
    }
    // Moves the block even when shrinking, so a test cannot pass by relying on an unchanged
    // address, and the old block stays readable.
    static bool Reallocate(Layer*, MemoryOperation& op) {
        current->calls.push_back({op.opcode, op.size, op.block, op.oldSize});
        void* grown = op.size <= kLargest ? std::malloc(op.size + 1) : nullptr;
        if (grown == nullptr) return false;
        if (op.block) {
            // Throws for an address that was not handed out here, which exposes a layer that
            // passes on the wrong pointer.
            const size_t old = current->blocks.at(op.block);
            std::memcpy(grown, op.block, old < op.size ? old : op.size);
        }
        current->blocks[grown] = op.size;
        op.oldBlock = op.block;
        // Reports no old size, so one seen above must come from another layer.
        op.oldSize = -1;
        op.block = grown;
        return true;
    }

    int Count(int32_t opcode) const {
        int n = 0;
        for (const Call& c : calls) n += c.opcode == opcode;
        return n;
    }
    // Searches from the newest call back. The reference points into the vector and can dangle
    // after the next recorded call, so tests that keep the result copy it. Without a match it is
    // an all-zero Call.
    const Call& Last(int32_t opcode) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->opcode == opcode) return *it;
        }
        static const Call none{};
        return none;
    }
};
Recorder* Recorder::current = nullptr;

// Has no identity of its own, so PushLayer gives the copy this descriptor's address.
const Layer kRecordingLayer = {nullptr,
                               nullptr,
                               {&Recorder::Allocate, &Recorder::SizeQuery, &Recorder::Keep,
                                &Recorder::Reallocate, &Recorder::Keep}};

// A private chain over a Recorder; destroying the fixture shuts the chain down first.
class MemoryChain : public ::testing::Test {
protected:
    // A destructor's body runs before the members are destroyed, so Recorder::current is still set
    // when the shutdown reaches Keep.
    ~MemoryChain() override { ShutdownChain(&head); }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void Push(const Layer& descriptor) { ASSERT_NE(PushLayer(&head, descriptor), nullptr); }

    void* Allocate(size_t size, uint32_t flags = 0) {
        MemoryOperation op{.opcode = kOpAllocate, .size = size, .flags = flags};
        return Dispatch(head, op) ? op.block : nullptr;
    }
    bool FreeBlock(void* block, uint32_t flags = 0) {
        MemoryOperation op{.opcode = kOpFree, .block = block, .flags = flags};
        return Dispatch(head, op);
    }
    int64_t SizeOf(void* block) {
        MemoryOperation op{.opcode = kOpSizeQuery, .block = block};
        // Failure gives -2, to keep it apart from -1, the answer of a chain that does not know the
        // size.
        return Dispatch(head, op) ? op.oldSize : -2;
    }

    Recorder recorder;
    Layer* head = nullptr;
};

TEST_F(MemoryChain, FreeWithDebugFillOverwritesTheBlockBeforeReleasingIt) {
    Push(kRecordingLayer);
    Push(MemoryLayer_SizePrefix);
    Push(MemoryLayer_DebugFill);

    // The first round, without the flag, shows that the fill in the second comes from the flag and
    // not from freeing as such.
    for (uint32_t flags : {0u, uint32_t{kAllocDebugFill}}) {
        void* block = Allocate(40);
        ASSERT_NE(block, nullptr);
        const Call allocated = recorder.Last(kOpAllocate);
        EXPECT_EQ(allocated.size, 40 + kSizePrefixBytes);
        Pattern(block, 40);

        ASSERT_TRUE(FreeBlock(block, flags));
        const Call freed = recorder.Last(kOpFree);
        EXPECT_EQ(static_cast<char*>(freed.block) + kSizePrefixBytes, block)
            << "the heap gets back the block it handed out";
        EXPECT_EQ(freed.oldSize, 40) << "the stored size travels down with the free";
        // The recorder keeps the memory, so the freed bytes can be read.
        if (flags & kAllocDebugFill) {
            EXPECT_TRUE(AllBytes(block, 0, 40, 0xBB));
        } else {
            EXPECT_TRUE(HasPattern(block, 40)) << "no fill without the flag";
        }
    }
}

TEST_F(MemoryChain, SizeQueryAnswersTheRequestedSize) {
    Push(kRecordingLayer);
    Push(MemoryLayer_SizePrefix);
    for (size_t size : {size_t{0}, size_t{1}, size_t{13}, size_t{4096}}) {
        void* block = Allocate(size);
        ASSERT_NE(block, nullptr);
        // Counted before the query, so the comparison below shows that this query did not reach
        // the recorder.
        const int queries = recorder.Count(kOpSizeQuery);
        // The recorder would answer its own block's size, size + prefix.
        EXPECT_EQ(SizeOf(block), static_cast<int64_t>(size));
        EXPECT_EQ(recorder.Count(kOpSizeQuery), queries) << "answered by the prefix layer";
        FreeBlock(block);
    }
}

TEST_F(MemoryChain, SizesAreNeverCutAndOversizedRequestsNeverReachTheHeap) {
    Push(kRecordingLayer);
    Push(MemoryLayer_SizePrefix);

    // 32-bit truncation of size + prefix would turn this into a request of 13 bytes.
    EXPECT_EQ(Allocate(0xFFFFFFFD), nullptr);
    // The full sum, 4294967309, arrives at the recorder, which logs it and then refuses it for
    // exceeding kLargest.
    EXPECT_EQ(recorder.Last(kOpAllocate).size, size_t{0xFFFFFFFD} + kSizePrefixBytes);

    const size_t before = recorder.calls.size();
    // The second size is the smallest that wraps, to exactly 0, once the prefix is added; the
    // third is the first one above the limit.
    for (size_t size : {SIZE_MAX, SIZE_MAX - kSizePrefixBytes + 1, kMaxBlockSize + 1}) {
        EXPECT_EQ(Allocate(size), nullptr) << size;
    }
    EXPECT_EQ(recorder.calls.size(), before) << "refused without asking the heap";
}

// A layer that implements only the size query, and passes it on.
std::atomic<int> tallies{0};
// The layer passed in can be a copy above Tally whose empty slot took this entry. PassDown still
// works, because the slots below were shifted too.
bool TallySizeQuery(Layer* layer, MemoryOperation& op) {
    ++tallies;
    return PassDown(layer, op);
}
const Layer kTallyLayer = {nullptr, nullptr, {nullptr, &TallySizeQuery, nullptr, nullptr, nullptr}};
const Layer kBlankLayer = {nullptr, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr}};

TEST_F(MemoryChain, EmptyEntriesFallThroughToTheNearestImplementingLayer) {
    // Top to bottom: Blank (nothing), DebugFill (no size query, no shutdown), Tally (size
    // query only), SizePrefix (no shutdown), Recorder (everything).
    Push(kRecordingLayer);
    Push(MemoryLayer_SizePrefix);
    Push(kTallyLayer);
    Push(MemoryLayer_DebugFill);
    Push(kBlankLayer);
    EXPECT_EQ(head->identity, &kBlankLayer) << "a descriptor without identity names itself";
    EXPECT_EQ(head->next->identity, &MemoryLayer_DebugFill);
    // The counter is global, so a count left by an earlier run has to be cleared.
    tallies = 0;

    void* block = Allocate(24, kAllocDebugFill);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllBytes(block, 0, 24, 0xDD)) << "allocate reached DebugFill";
    EXPECT_EQ(recorder.Last(kOpAllocate).size, 24 + kSizePrefixBytes) << "and SizePrefix";
    EXPECT_EQ(tallies, 0) << "Tally has no allocate";

    // Blank's slot holds Tally's entry and DebugFill's slot holds SizePrefix's, so the query is
    // answered two copies down, before it gets to the recorder.
    EXPECT_EQ(SizeOf(block), 24) << "Tally, then SizePrefix";
    EXPECT_EQ(tallies, 1);
    EXPECT_EQ(recorder.Count(kOpSizeQuery), 0);

    // DebugFill's free asks the size from where it was called, which runs Tally again.
    ASSERT_TRUE(FreeBlock(block, kAllocDebugFill));
    EXPECT_EQ(tallies, 2);
    EXPECT_TRUE(AllBytes(block, 0, 24, 0xBB));
    EXPECT_EQ(recorder.Count(kOpFree), 1);

    // Leaves head null, so the fixture's destructor finds nothing more to shut down.
    ShutdownChain(&head);
    EXPECT_EQ(recorder.Count(kOpShutdown), 1) << "shutdown falls through to the bottom";
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(Allocate(8), nullptr) << "an empty chain fails";
}

TEST_F(MemoryChain, ReallocateKeepsContentAndFillsTheGrownTail) {
    Push(kRecordingLayer);
    Push(MemoryLayer_SizePrefix);
    Push(MemoryLayer_DebugFill);

    // Allocated without flags, so the 0xDD bytes checked later can only come from the resize.
    void* block = Allocate(10);
    ASSERT_NE(block, nullptr);
    Pattern(block, 10);
    MemoryOperation op{
        .opcode = kOpReallocate, .size = 50, .block = block, .flags = kAllocDebugFill};
    ASSERT_TRUE(Dispatch(head, op));
    EXPECT_EQ(op.oldBlock, block);
    // The recorder answers -1, so the 10 comes from the prefix.
    EXPECT_EQ(op.oldSize, 10);
    EXPECT_TRUE(HasPattern(op.block, 10));
    // Bytes 10 to 49 are filled; starting at 0 would have destroyed the pattern.
    EXPECT_TRUE(AllBytes(op.block, 10, 50, 0xDD));
    EXPECT_EQ(SizeOf(op.block), 50);

    // A failed resize leaves the caller's block as it was.
    void* kept = op.block;
    // SizePrefix lets this size through, but with the prefix it exceeds kLargest, so the failure
    // comes from the bottom layer and SizePrefix has to restore the caller's address.
    op = {.opcode = kOpReallocate, .size = Recorder::kLargest, .block = kept};
    EXPECT_FALSE(Dispatch(head, op));
    EXPECT_EQ(op.block, kept);
    EXPECT_EQ(SizeOf(kept), 50);
    FreeBlock(kept);
}

// ---- The process chain.

TEST(MemoryFlags, FillNewBlocks) {
    struct Case {
        uint32_t flags;
        uint8_t expected;
    };
    // The third case sets both bits, and zero must win. The last adds 0x2, which has no meaning to
    // the fill code and must not disturb it.
    for (const Case& c : {Case{kAllocZero, 0},
                          {kAllocDebugFill, 0xDD},
                          {kAllocZero | kAllocDebugFill, 0},
                          {0x2 | kAllocDebugFill, 0xDD}}) {
        for (size_t size : {size_t{1}, size_t{17}, size_t{4096}, size_t{100000}}) {
            void* block = nullptr;
            ASSERT_TRUE(Alloc(size, c.flags, &block, "test"));
            EXPECT_TRUE(AllBytes(block, 0, size, c.expected)) << c.flags << " " << size;
            // Dirty it so that a recycled block cannot pass the next case by luck.
            std::memset(block, 0x5A, size);
            Free(block);
        }
    }
}

TEST(MemoryFlags, ReallocFillsOnlyTheGrownTail) {
    struct Case {
        uint32_t flags;
        uint8_t expected;
    };
    for (const Case& c :
         {Case{kAllocZero, 0}, {kAllocDebugFill, 0xDD}, {kAllocZero | kAllocDebugFill, 0}}) {
        void* block = nullptr;
        // No flags here: the fill must follow the flags given to Realloc, not those of the
        // original allocation.
        ASSERT_TRUE(Alloc(24, 0, &block));
        Pattern(block, 24);
        ASSERT_TRUE(Realloc(&block, 3000, c.flags));
        EXPECT_TRUE(HasPattern(block, 24));
        EXPECT_TRUE(AllBytes(block, 24, 3000, c.expected)) << c.flags;
        EXPECT_EQ(BlockSize(block), 3000);

        // Going from 3000 to 8 adds no bytes, so the fill must not touch the 8 that remain.
        ASSERT_TRUE(Realloc(&block, 8, c.flags));
        EXPECT_TRUE(HasPattern(block, 8)) << "shrinking keeps the front";
        EXPECT_EQ(BlockSize(block), 8);
        Free(block);

        void* fresh = nullptr;
        // SizePrefix reports an old size of 0 for a null block, so the fill covers all 64 bytes.
        ASSERT_TRUE(Realloc(&fresh, 64, c.flags)) << "a null block is allocated";
        EXPECT_TRUE(AllBytes(fresh, 0, 64, c.expected));
        Free(fresh);
    }
}

TEST(MemoryProcessChain, SizeQueryIsTheRequestedSize) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{13}, size_t{4096}, size_t{100001}}) {
        void* block = nullptr;
        ASSERT_TRUE(Alloc(size, 0, &block));
        EXPECT_EQ(BlockSize(block), static_cast<int64_t>(size));
        Free(block);
    }
    EXPECT_EQ(BlockSize(nullptr), -1);
}

TEST(MemoryProcessChain, EveryBlockIsAlignedForAnyObject) {
    std::vector<void*> blocks;
    for (size_t size = 0; size <= 300; ++size) {
        void* block = nullptr;
        ASSERT_TRUE(Alloc(size, 0, &block));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
        // The blocks are held until the end, so the loop sees 301 different addresses, and each
        // block's index equals its size: blocks[16] has room for a 16-byte store.
        blocks.push_back(block);
    }
    void* grown = nullptr;
    ASSERT_TRUE(Alloc(sizeof(long double), 0, &grown));
    // A resize may move the block, so its alignment is checked again.
    ASSERT_TRUE(Realloc(&grown, 5000, 0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % alignof(std::max_align_t), 0u);
    // Typed 16-byte stores: the sanitizer build checks their alignment.
    *static_cast<long double*>(grown) = 1.5L;
    *static_cast<unsigned __int128*>(blocks[16]) = 7;
    *static_cast<uint64_t*>(blocks[8]) = 9;
    EXPECT_EQ(*static_cast<long double*>(grown), 1.5L);
    Free(grown);
    for (void* block : blocks) Free(block);
}

TEST(MemoryProcessChain, ImpossibleSizesGiveNull) {
    // SIZE_MAX - kSizePrefixBytes does not wrap when the prefix is added, so it is the size limit
    // that has to refuse it.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - kSizePrefixBytes, kMaxBlockSize + 1}) {
        // Starts out non-null, so the check below proves that a failed Alloc writes null.
        void* block = reinterpret_cast<void*>(1);
        EXPECT_FALSE(Alloc(size, kAllocZero, &block, "huge")) << size;
        EXPECT_EQ(block, nullptr);
    }
    void* block = nullptr;
    ASSERT_TRUE(Alloc(32, 0, &block));
    Pattern(block, 32);
    void* same = block;
    EXPECT_FALSE(Realloc(&block, SIZE_MAX - 4, kAllocZero));
    EXPECT_EQ(block, same) << "a failed resize keeps the block";
    EXPECT_TRUE(HasPattern(block, 32));
    EXPECT_EQ(BlockSize(block), 32);
    Free(block);
    // Returns before any dispatch; the fill must not be tried on a null block.
    FreeTagged(nullptr, kAllocDebugFill, "null");
}

// Each thread writes its own number into its blocks and checks it before freeing them. A different
// byte would mean that two threads were given overlapping memory, or that a fill hit a live block.
TEST(MemoryProcessChain, ManyThreadsAllocateAtOnce) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads back until all have started, so that their calls overlap.
            start.arrive_and_wait();
            void* held[16] = {};
            for (int i = 0; i < 4000; ++i) {
                // Sizes run from 16 to 2063, and the thread number shifts the sequence so that
                // threads ask for different sizes at the same step.
                const size_t size = 16 + static_cast<size_t>((i * 37 + t * 11) % 2048);
                // A reference into the 16 slots, so each block lives for 16 rounds before it is
                // checked and replaced.
                void*& slot = held[i % 16];
                if (slot) {
                    // Takes the length from the chain rather than remembering it, so the stored
                    // sizes are tested under load as well.
                    const size_t kept = static_cast<size_t>(BlockSize(slot));
                    if (!AllBytes(slot, 0, kept, static_cast<uint8_t>(t))) ++bad;
                    FreeTagged(slot, (i & 1) ? uint32_t{kAllocDebugFill} : 0u, "stress");
                }
                // A failed Alloc sets the slot to null, so the block just freed is not checked or
                // freed again in a later round.
                if (!Alloc(size, kAllocDebugFill, &slot)) {
                    ++bad;
                    continue;
                }
                std::memset(slot, t, size);
            }
            // Slots that are still null are ignored by Free.
            for (void* block : held) Free(block);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad, 0);
}

TEST(MemoryProcessChain, AfterShutdownAllocationsFailAndNothingIsRebuilt) {
    // A fresh process, whatever earlier tests have done to the chain.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child runs the test binary afresh instead of continuing from a fork of the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Covers a shutdown without a preceding allocation by this test, which must not allow a later
    // build, and one after the chain has been used.
    for (bool usedBefore : {false, true}) {
        // Each check leaves with its own exit code, 2 to 6, so a failure tells which step went
        // wrong; only 0 passes.
        EXPECT_EXIT(
            {
                if (usedBefore) {
                    void* block = nullptr;
                    if (!Alloc(64, 0, &block)) std::_Exit(2);
                    Free(block);
                }
                Shutdown();
                void* block = reinterpret_cast<void*>(1);
                if (Alloc(64, 0, &block) || block != nullptr) std::_Exit(3);
                if (Alloc(64, 0, &block) || block != nullptr) std::_Exit(4);
                void* kept = nullptr;
                if (Realloc(&kept, 64, 0) || kept != nullptr) std::_Exit(5);
                if (BlockSize(&kept) != -1) std::_Exit(6);
                // Ignored: a free that reached the heap would be an invalid free.
                alignas(16) char notHeap[64];
                FreeTagged(notHeap + kSizePrefixBytes, kAllocDebugFill, "after");
                Shutdown();
                // Not exit(): modules that still hold blocks could no longer free them.
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "used before: " << usedBefore;
    }
    // The flag is global to the test program, so later tests get the previous style back.
    GTEST_FLAG_SET(death_test_style, style);
}

// ---- Building a head once.

std::atomic<int> builds{0};
// Only its address is compared; nothing is dispatched into it.
Layer builtLayer{};
Layer* CountingBuild() {
    ++builds;
    // Stay in the build a while, so that the other threads arrive during it.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    return &builtLayer;
}

TEST(MemoryBuildOnce, ConcurrentFirstUsersBuildOneChain) {
    constexpr int kThreads = 16;
    builds = 0;
    OnceBuiltHead once;
    std::latch start(kThreads);
    std::vector<Layer*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread writes its own element, and the results are read after the joins, so the
            // vector needs no lock.
            seen[t] = BuildOnce(once, &CountingBuild);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(builds, 1);
    for (Layer* head : seen) EXPECT_EQ(head, &builtLayer) << "nobody runs on a half-built head";

    // Drops the head as Shutdown does. The flag is already consumed, so BuildOnce skips the
    // builder and returns the null it finds.
    once.head.store(nullptr);
    EXPECT_EQ(BuildOnce(once, &CountingBuild), nullptr) << "a dropped head stays dropped";
    EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace Quillmar::Memory
