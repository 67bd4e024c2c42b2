/*
 * Checks what the two queues return when empty, that items leave in the order they were pushed,
 * and how the blocking queue's event behaves when its signal outlives the items it announced.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/util/BlockingQueue.h"
#include "base/util/ThreadSafeQueue.h"

namespace Quillmar::Util {
namespace {

TEST(ThreadSafeQueue, EmptyPopsLeaveTheOutputAlone) {
    ThreadSafeQueue<std::string> queue;
    std::string out = "untouched";
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_FALSE(queue.Pop());
    EXPECT_EQ(out, "untouched");

    queue.Push("a");
    queue.Push("b");
    EXPECT_EQ(queue.Front(), "a");
    EXPECT_TRUE(queue.Pop());
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, "b");
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(ThreadSafeQueue, SwapTakesEverythingAtOnce) {
    ThreadSafeQueue<std::function<void()>> tasks;
    int ran = 0;
    // Each task captures ran by reference, so the count shows that the swapped-out tasks are
    // intact and can still be called.
    for (int i = 0; i < 3; ++i) tasks.Push([&ran] { ++ran; });
    std::deque<std::function<void()>> drained;
    tasks.Swap(drained);
    EXPECT_EQ(tasks.Size(), 0u);
    for (auto& task : drained) task();
    EXPECT_EQ(ran, 3);
}

// Both pops find items and never wait, so the signal of the first push stays set until the third
// call consumes it.
TEST(BlockingQueue, StaleSignalGivesOneFalseThenWaits) {
    BlockingQueue<int> queue;
    queue.Push(1);
    queue.Push(2);  // only the first push signals
    int out = 0;
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 1);
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);
    out = 0;
    EXPECT_FALSE(queue.TryPop(out)) << "woken at once by the stale signal, finds nothing";
    EXPECT_EQ(out, 0);

    // The next call has no stale signal left: it must wait for the push, not return false.
    bool popped = false;
    // Either order of the threads works: an early push leaves an item to take, and a push between
    // the empty check and the wait leaves the event set.
    std::thread consumer([&] { popped = queue.TryPop(out); });
    queue.Push(3);
    consumer.join();
    EXPECT_TRUE(popped);
    EXPECT_EQ(out, 3);
}

TEST(BlockingQueue, OneProducerOneConsumerDeliverInOrder) {
    BlockingQueue<int> queue;
    constexpr int kItems = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) queue.Push(i);
    });
    int expected = 0;
    while (expected < kItems) {
        int item;
        // False here means a stale signal, not the end of the data, so the loop tries again.
        if (!queue.TryPop(item)) continue;
        ASSERT_EQ(item, expected);
        ++expected;
    }
    producer.join();
}

}  // namespace
}  // namespace Quillmar::Util
