#include "streaming/storage/BlockBufferPool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Quillmar::Storage {
namespace {

// A pool whose slots are taken as a pattern says: 'x' in use, '.' free.
void Occupy(BlockBufferPool& pool, const std::string& pattern) {
    for (int32_t slot = 0; slot < static_cast<int32_t>(pattern.size()); ++slot) {
        if (pattern[slot] == 'x') pool.AddRunUse(1, MakeBufferRun(slot, 1));
    }
}

std::string Describe(BufferRun run) {
    if (run == 0) return "none";
    return std::to_string(RunFirstSlot(run)) + "+" + std::to_string(RunSlotCount(run));
}

TEST(BufferRun, PacksFirstSlotAndCountInFourteenBits) {
    EXPECT_EQ(MakeBufferRun(0, 1), 0x80);
    EXPECT_EQ(MakeBufferRun(127, 127), 0x3FFF);
    EXPECT_EQ(RunFirstSlot(MakeBufferRun(5, 3)), 5);
    EXPECT_EQ(RunSlotCount(MakeBufferRun(5, 3)), 3);
}

TEST(BlockBufferPool, FindsAndTakesRunsAsTheLayoutAllows) {
    struct Case {
        const char* taken;  // slots in use before the call
        const char* call;
        int32_t count;
        const char* expected;
    };
    // 'e' AllocateRunExact, 'u' AllocateRunUpTo, 'f' FindFreeRun from slot 0.
    const Case cases[] = {
        {"", "e", 4, "0+4"},
        {"x", "e", 4, "1+4"},
        {"..x...x", "e", 3, "3+3"},  // the two-slot gap is passed over
        {"..x..x", "e", 3, "6+3"},
        {"..x...x", "u", 3, "3+3"},  // stops early at a run of the size asked
        {"..x.x", "u", 4, "5+4"},
        {"", "u", 200, "0+127"},  // no run is longer than 127 slots
        {"", "e", 128, "none"},
        {"", "e", 0, "none"},
        {"", "e", 127, "0+127"},
        {"", "f", 130, "0+127"},
        {"xx.", "f", 1, "2+1"},
    };
    for (const Case& c : cases) {
        BlockBufferPool pool;
        Occupy(pool, c.taken);
        const int32_t before = pool.SlotsInUse();
        const char call = c.call[0];
        const BufferRun run = call == 'e'   ? pool.AllocateRunExact(c.count)
                              : call == 'u' ? pool.AllocateRunUpTo(c.count)
                                            : pool.FindFreeRun(c.count, 0);
        EXPECT_EQ(Describe(run), c.expected) << c.taken << " " << c.call << c.count;
        const int32_t taken = call == 'f' ? 0 : RunSlotCount(run);
        EXPECT_EQ(pool.SlotsInUse(), before + taken) << c.taken << " " << c.call << c.count;
    }
}

TEST(BlockBufferPool, UpToChoosesTheLongestRunWhenNoneIsLongEnough) {
    BlockBufferPool pool;
    // Free runs: 1 slot at 0, 3 slots at 2, 2 slots at 6, then everything from 9 in use.
    Occupy(pool, ".x...x..x" + std::string(128 - 9, 'x'));
    EXPECT_EQ(Describe(pool.AllocateRunUpTo(8)), "2+3");
    EXPECT_EQ(Describe(pool.AllocateRunUpTo(8)), "6+2");
    EXPECT_EQ(Describe(pool.AllocateRunUpTo(8)), "0+1");
    EXPECT_EQ(pool.AllocateRunUpTo(8), 0) << "every slot is in use";
    EXPECT_EQ(pool.AllocateRunExact(1), 0);
}

TEST(BlockBufferPool, UsesKeepSlotsUntilTheLastRelease) {
    BlockBufferPool pool;
    const BufferRun run = pool.AllocateRunExact(4);
    ASSERT_EQ(Describe(run), "0+4");
    // A write of the first 20000 bytes holds two of the four slots once more.
    EXPECT_EQ(Describe(pool.AddRunUse(20000, run)), "0+2");
    EXPECT_EQ(pool.UseCount(0), 2);
    EXPECT_EQ(pool.UseCount(2), 1);
    pool.ReleaseRun(run);
    EXPECT_EQ(pool.SlotsInUse(), 2);
    EXPECT_EQ(Describe(pool.AllocateRunUpTo(4)), "2+4") << "slots 0 and 1 are still in use";
    pool.ReleaseRun(MakeBufferRun(0, 2));
    EXPECT_EQ(pool.UseCount(0), 0);
    EXPECT_EQ(Describe(pool.AllocateRunExact(2)), "0+2");
    pool.ReleaseRun(0);  // no run: nothing happens
    EXPECT_EQ(pool.SlotsInUse(), 6);
}

TEST(BlockBufferPool, ExhaustionAndRelease) {
    BlockBufferPool pool;
    // 127 is the longest run, so a full pool takes two.
    const BufferRun most = pool.AllocateRunUpTo(127);
    const BufferRun last = pool.AllocateRunUpTo(127);
    EXPECT_EQ(Describe(most), "0+127");
    EXPECT_EQ(Describe(last), "127+1");
    EXPECT_EQ(pool.SlotsInUse(), kPoolSlotCount);
    EXPECT_EQ(pool.AllocateRunUpTo(1), 0);
    EXPECT_EQ(pool.FindFreeRun(1, 0), 0);
    pool.ReleaseRun(last);
    EXPECT_EQ(Describe(pool.AllocateRunExact(1)), "127+1");
    pool.ReleaseRun(most);
    EXPECT_EQ(pool.SlotsInUse(), 1);
    EXPECT_EQ(pool.RunData(MakeBufferRun(2, 1)) - pool.RunData(MakeBufferRun(0, 1)),
              2 * kPoolSlotBytes);
}

TEST(RunGuard, ReleasesUnlessHandedOn) {
    BlockBufferPool pool;
    {
        RunGuard guard(pool.AllocateRunExact(3), pool);
        EXPECT_TRUE(guard);
        EXPECT_EQ(pool.SlotsInUse(), 3);
    }
    EXPECT_EQ(pool.SlotsInUse(), 0);
    BufferRun kept = 0;
    {
        RunGuard guard(pool.AllocateRunExact(3), pool);
        kept = guard.HandOn();
    }
    EXPECT_EQ(pool.SlotsInUse(), 3);
    pool.ReleaseRun(kept);
    EXPECT_EQ(pool.SlotsInUse(), 0);
}

TEST(BlockBufferPool, ThreadsNeverShareASlot) {
    BlockBufferPool pool;
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&pool, &failures, t] {
            for (int i = 0; i < 2000; ++i) {
                RunGuard guard(pool.AllocateRunUpTo(1 + (i + t) % 5), pool);
                if (!guard) continue;
                // Every slot of the run is ours alone: its count is exactly one.
                for (int32_t s = 0; s < RunSlotCount(guard.Get()); ++s) {
                    if (pool.UseCount(RunFirstSlot(guard.Get()) + s) != 1) ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(pool.SlotsInUse(), 0);
}

}  // namespace
}  // namespace Quillmar::Storage
