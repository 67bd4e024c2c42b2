/*
 * Checks the null-safe string functions, and Memory::Move, with fixed inputs whose results can be
 * worked out by hand. Copying, appending and bounded search run through small tables that place
 * sizes just at, above and below the point where the text fits. The rest checks null rules, byte
 * order, ASCII-only case folding and ownership of duplicated text; the tests share no state.
 */
#include "base/string/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/memory/Memory.h"
#include "base/memory/Move.h"

namespace Quillmar::String {
namespace {

TEST(StringCopy, BoundedAndTerminated) {
    struct Case { size_t size; const char* src; size_t copied; const char* expected; };
    // Size 4 just holds "abc" with its NUL, size 3 cuts it to "ab", and size 1 leaves room for the
    // NUL alone.
    for (const Case& c : {Case{8, "abc", 3, "abc"}, {4, "abc", 3, "abc"}, {3, "abc", 2, "ab"},
                          {1, "abc", 0, ""}, {8, nullptr, 0, ""}, {8, "", 0, ""}}) {
        char dst[8];
        // The filler contains no NUL, so the text comparison below can only succeed if Copy wrote
        // one.
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(Copy(c.size, dst, c.src), c.copied) << c.size << " " << (c.src ? c.src : "null");
        EXPECT_STREQ(dst, c.expected);
    }
    char untouched[4] = "zz";
    // Size 0 allows not even a terminator, so the old text must remain.
    EXPECT_EQ(Copy(0, untouched, "abc"), 0u);
    EXPECT_STREQ(untouched, "zz");
    EXPECT_EQ(Copy(4, nullptr, "abc"), 0u);
}

TEST(StringAppend, StopsAtTheBufferEnd) {
    struct Case { const char* start; const char* src; size_t size; size_t length; const char* expected; };
    // The size given may be smaller than the real array. "ab" with size 6 takes three more bytes
    // and stops at "abcde"; a start of "abcde" already fills the same size, so nothing is added.
    for (const Case& c : {Case{"ab", "cd", 8, 4, "abcd"}, {"ab", "cdefgh", 6, 5, "abcde"},
                          {"abcde", "f", 6, 5, "abcde"}, {"", "xyz", 3, 2, "xy"},
                          {"ab", nullptr, 8, 2, "ab"}}) {
        char dst[8];
        std::strcpy(dst, c.start);
        EXPECT_EQ(Append(c.src, c.size, dst), c.length) << c.start << "+" << (c.src ? c.src : "null");
        EXPECT_STREQ(dst, c.expected);
    }
}

TEST(StringCompare, NullRulesAndByteOrder) {
    const char* same = "x";
    EXPECT_EQ(Compare(same, same), 0);
    EXPECT_EQ(Compare(nullptr, nullptr), 0);
    EXPECT_EQ(Compare(nullptr, "a"), -1);
    EXPECT_EQ(Compare("a", nullptr), 1);
    EXPECT_EQ(Compare("abc", "abd"), -1);
    EXPECT_EQ(Compare("abd", "abc"), 1);
    EXPECT_EQ(Compare("ab", "abc"), -1);
    // 0xE9 is 233 and 'z' is 122; compared as signed bytes the order would be reversed.
    EXPECT_EQ(Compare("\xE9", "z"), 1) << "bytes compare unsigned";
    EXPECT_FALSE(Equal(nullptr, nullptr));
    EXPECT_FALSE(Equal("a", nullptr));
    EXPECT_TRUE(Equal("abc", "abc"));
    EXPECT_TRUE(EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(EqualN("abcX", "abcY", 4));
    // A length of 0 makes two real texts equal, but does not excuse a null.
    EXPECT_FALSE(EqualN(nullptr, "a", 0));
}

TEST(StringCompare, CaseFoldingIsAsciiOnly) {
    // A Latin-1 C runtime would fold 0xC9 and 0xE9 into each other.
    EXPECT_TRUE(EqualI("Setup.DB", "setup.db"));
    EXPECT_FALSE(EqualI("\xC9", "\xE9"));
    // Nine bytes cover "AGENT.exe" exactly, so the ".bak" behind them is not looked at.
    EXPECT_TRUE(EqualNI("AGENT.exe", "agent.EXE.bak", 9));
    EXPECT_FALSE(EqualNI("AGENT", nullptr, 0));
    EXPECT_EQ(CompareI("ABC", "abd"), -1);
    EXPECT_EQ(CompareI("abc", "ABC"), 0);
    EXPECT_EQ(CompareI(nullptr, "a"), -1);
    // Letters fold to lower case, as the C runtime's compare does, so '_' sorts before 'A'.
    EXPECT_EQ(CompareI("_", "A"), -1);
    // An array and not a pointer to a literal, because ToLower writes into it.
    char text[] = "MiXeD \xC9";
    ToLower(text);
    EXPECT_STREQ(text, "mixed \xC9");
    ToLower(nullptr);
}

TEST(StringFind, Characters) {
    const char* text = "a/b/c";
    EXPECT_EQ(FindChar(text, '/'), text + 1);
    EXPECT_EQ(FindLastChar(text, '/'), text + 3);
    EXPECT_EQ(FindChar(text, 'z'), nullptr);
    EXPECT_EQ(FindChar(text, '\0'), nullptr);
    // The cast chooses the overload for constant text; a bare nullptr would fit both forms and not
    // compile.
    EXPECT_EQ(FindChar(static_cast<const char*>(nullptr), 'a'), nullptr);
    EXPECT_EQ(FindLastChar(static_cast<const char*>(nullptr), 'a'), nullptr);

    // The order of the text decides, not that of the set: b at index 2 comes before c, though c
    // stands first in the set.
    EXPECT_EQ(FindAnyOf(text, 5, "cb"), text + 2);
    EXPECT_EQ(FindAnyOf(text, 2, "cb"), nullptr) << "the match lies beyond max";
    EXPECT_EQ(FindAnyOf(text, 0, "a"), nullptr);
    EXPECT_EQ(FindAnyOf(text, 5, ""), nullptr);
    EXPECT_EQ(FindAnyOf(text, 5, nullptr), nullptr);
    EXPECT_EQ(FindAnyOf("", 5, "a"), nullptr);
}

TEST(StringFind, BoundedSearch) {
    const char* hay = "setup.exe setup.db";
    struct Case { ptrdiff_t max; const char* needle; ptrdiff_t at; };  // at -1: not found
    // The haystack has 18 bytes and ".db" starts at 15, so it ends exactly at 18: a max of 18
    // finds it and 17 does not. The empty needle is found at 0 even with a negative max.
    for (const Case& c : {Case{100, "setup", 0}, {100, ".db", 15}, {18, ".db", 15},
                          {17, ".db", -1}, {2, "setup", -1}, {-5, "s", -1}, {100, "", 0},
                          {-5, "", 0}, {100, "absent", -1}, {100, "setup.db!", -1}}) {
        const char* found = FindBounded(c.max, hay, c.needle);
        // Turns the pointer into an offset, with -1 for null, so that both outcomes fit one column
        // of the table.
        EXPECT_EQ(found ? found - hay : -1, c.at) << c.max << " '" << c.needle << "'";
        EXPECT_EQ(Find(hay, c.needle, c.max), found);
    }
    EXPECT_EQ(Find(nullptr, "a", 10), nullptr);
    EXPECT_EQ(Find(hay, nullptr, 10), nullptr);
    // The bound never lets the search read past the haystack's end.
    EXPECT_EQ(FindBounded(1 << 20, "ab", "abc"), nullptr);

    EXPECT_EQ(FindI(100, hay, "SETUP.DB"), hay + 10);
    // "setup.db" starts at 10 and ends at 18, so a limit of 17 cuts off its last byte.
    EXPECT_EQ(FindI(17, hay, "SETUP.DB"), nullptr);
    EXPECT_EQ(FindI(100, hay, ""), hay);
    EXPECT_EQ(FindI(100, "\xE9", "\xC9"), nullptr);
}

TEST(StringDuplicate, CopiesIntoAnAllocatorBlock) {
    for (const char* text : {"", "a", "setup.db with spaces", "\xE9t\xE9"}) {
        char* copy = Duplicate(text);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, text);
        EXPECT_STREQ(copy, text);
        // The block is exactly as large as the text and its NUL, so the empty text takes one byte.
        EXPECT_EQ(Memory::BlockSize(copy), static_cast<int64_t>(std::strlen(text) + 1));
        Memory::Free(copy);
    }
    EXPECT_EQ(Duplicate(nullptr), nullptr);
}

TEST(MemoryMove, OverlappingRanges) {
    char text[] = "abcdef";
    // The arguments are count, source and destination. Source and destination share two bytes; a
    // plain forward copy would read bytes it had already overwritten and give "ababab".
    Memory::Move(4, text, text + 2);
    EXPECT_STREQ(text, "ababcd");
    // Now the destination lies before the source: "abcd" moves to the front and the last two bytes
    // stay, giving "abcdcd".
    Memory::Move(4, text + 2, text);
    EXPECT_STREQ(text, "abcdcd");
    // With a count of 0 the null pointers must not be touched.
    Memory::Move(0, nullptr, nullptr);
}

}  // namespace
}  // namespace Quillmar::String
