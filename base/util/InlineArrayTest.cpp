/*
 * Checks that resizing an InlineArray keeps the common prefix as items move between inline storage
 * and the heap, and that a failed growth changes nothing.
 */
#include "base/util/InlineArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace Quillmar::Util {
namespace {

template <typename Array>
void Fill(Array& a) {
    // Neighbouring items differ and the pattern repeats only after 256 items, so a shifted copy is
    // noticed; item 40 holds 280 - 256 = 24.
    for (uint32_t i = 0; i < a.Size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
}

template <typename Array>
void ExpectPrefix(const Array& a, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(a[i], static_cast<uint8_t>(i * 7)) << i;
}

TEST(InlineArray, MovesBetweenInlineAndHeapKeepingThePrefix) {
    InlineArray<uint8_t, 16> a;
    EXPECT_EQ(a.Size(), 0u);
    ASSERT_TRUE(a.Resize(16));
    EXPECT_FALSE(a.OnHeap());
    Fill(a);
    ASSERT_TRUE(a.Resize(40));
    EXPECT_TRUE(a.OnHeap());
    ExpectPrefix(a, 16);
    // Growing left items 16 to 39 uninitialised, so they are filled before the next check reads
    // 40.
    Fill(a);
    const uint8_t* heap = a.Data();
    ASSERT_TRUE(a.Resize(40));
    EXPECT_EQ(a.Data(), heap) << "same size keeps the array";
    ASSERT_TRUE(a.Resize(100));
    ExpectPrefix(a, 40);
    ASSERT_TRUE(a.Resize(30));
    // 30 is still above the 16 inline items, so shrinking stays on the heap.
    EXPECT_TRUE(a.OnHeap());
    ExpectPrefix(a, 30);
    ASSERT_TRUE(a.Resize(10));
    EXPECT_FALSE(a.OnHeap()) << "back inline, heap freed";
    ExpectPrefix(a, 10);
}

TEST(InlineArray, PlainHeapBufferWithoutInlineItems) {
    InlineArray<uint8_t, 0> a;
    EXPECT_EQ(a.Data(), nullptr);
    ASSERT_TRUE(a.Resize(5));
    Fill(a);
    ASSERT_TRUE(a.Resize(9));
    ExpectPrefix(a, 5);
    ASSERT_TRUE(a.Resize(0));
    // With N = 0 there is no inline storage to return to, so the pointer becomes null.
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(a.Size(), 0u);
}

TEST(InlineArray, SizedConstructionAndFailedGrowth) {
    InlineArray<uint8_t, 4096> page(4096);
    EXPECT_EQ(page.Size(), 4096u);
    EXPECT_FALSE(page.OnHeap());

    struct Item { uint64_t a, b; };
    InlineArray<Item, 1> items;
    ASSERT_TRUE(items.Resize(4));
    items[3] = {1, 2};
    // 4 Gi items of 16 bytes cannot be had: the content and size stay as they were.
    EXPECT_FALSE(items.Resize(UINT32_MAX));
    EXPECT_EQ(items.Size(), 4u);
    EXPECT_EQ(items[3].b, 2u);
}

}  // namespace
}  // namespace Quillmar::Util
