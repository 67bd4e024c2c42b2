/*
 * Checks the path helpers declared in Path.h against tables of literal inputs and exact outputs.
 * Slash and backslash both count as separators on input, and where a helper has to pick one for
 * its output, the first separator in the text decides. Null paths are expected to act like empty
 * ones, and output that would not fit is expected to be refused, not shortened. Each test builds
 * its own buffers, so the tests share no state and can run in any order.
 */
#include "base/string/Path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Quillmar::String {
namespace {

TEST(PathNames, FileNameAndExtension) {
    struct Case { const char* path; const char* name; const char* ext; const char* extNoDot; };
    // Spelling out Case in the first row gives the list its element type; the later rows can then
    // be bare braces.
    for (const Case& c : {Case{"C:\\Games\\Setup.exe", "Setup.exe", ".exe", "exe"},
                          {"/opt/a.b/readme", "readme", "", ""},
                          {"dir.d\\file", "file", "", ""},
                          {"mixed/dir\\x.tar.gz", "x.tar.gz", ".gz", "gz"},
                          {"trailing/", "", "", ""},
                          {".hidden", ".hidden", ".hidden", "hidden"},
                          {"", "", "", ""}}) {
        EXPECT_STREQ(FileName(c.path), c.name) << c.path;
        EXPECT_STREQ(Extension(c.path, false), c.ext) << c.path;
        EXPECT_STREQ(Extension(c.path, true), c.extNoDot) << c.path;
    }
    const char* noExt = "a.d/file";
    // Compares addresses, not text: with no extension the result must point at the terminator of
    // the caller's own string, here noExt + 8, and the dot in "a.d" must not count because a
    // separator follows it.
    EXPECT_EQ(Extension(noExt, false), noExt + std::strlen(noExt)) << "the end of the text";
    EXPECT_STREQ(FileName(nullptr), "");
    EXPECT_STREQ(Extension(nullptr, true), "");
}

TEST(PathSplit, FolderKeepsItsSeparator) {
    char folder[16], file[8];
    EXPECT_TRUE(SplitPath("a/b\\c.txt", folder, sizeof folder, file, sizeof file));
    EXPECT_STREQ(folder, "a/b\\");
    EXPECT_STREQ(file, "c.txt");
    // A null file buffer of size 0 means that part is not wanted, so the call still succeeds.
    EXPECT_TRUE(SplitPath("name", folder, sizeof folder, nullptr, 0));
    EXPECT_STREQ(folder, "");
    EXPECT_TRUE(SplitPath(nullptr, folder, sizeof folder, file, sizeof file));
    EXPECT_STREQ(folder, "");
    EXPECT_STREQ(file, "");
    // A part that does not fit is refused, not cut into another name.
    EXPECT_FALSE(SplitPath("a/b/long-name.txt", folder, sizeof folder, file, sizeof file));
    // Each part is judged alone: "a/b/" fits and stays, while the 13 letters of "long-name.txt"
    // exceed the 7 that file can hold, so only file is emptied.
    EXPECT_STREQ(folder, "a/b/");
    EXPECT_STREQ(file, "");
    // The reverse case: the folder with its separator is 17 characters and needs 18 bytes, yet "x"
    // is still delivered.
    EXPECT_FALSE(SplitPath("abcdefghijklmnop/x", folder, sizeof folder, file, sizeof file));
    EXPECT_STREQ(folder, "");
    EXPECT_STREQ(file, "x");
}

TEST(PathSeparators, FindLast) {
    const char* text = "a/b\\c/d";
    EXPECT_EQ(FindLastSeparator(text, 100), text + 5);
    // The second argument limits how many characters are looked at. Five cover offsets 0 to 4, so
    // the slash at 5 is out of reach and the backslash at 3 wins.
    EXPECT_EQ(FindLastSeparator(text, 5), text + 3);
    EXPECT_EQ(FindLastSeparator(text, 1), nullptr);
    EXPECT_EQ(FindLastSeparator(nullptr, 10), nullptr);
}

TEST(PathSeparators, AddTrailing) {
    struct Case { const char* start; size_t size; char sep; bool ok; const char* expected; };
    // A sep of 0 takes the kind from the text's first separator, or a backslash when it has none.
    for (const Case& c : {Case{"a/b", 8, 0, true, "a/b/"},
                          {"a\\b", 8, 0, true, "a\\b\\"},
                          {"ab", 8, 0, true, "ab\\"},
                          {"a/b\\", 8, 0, true, "a/b/"},  // the other kind is replaced
                          {"a/b/", 8, '/', true, "a/b/"},
                          {"a/b", 8, '\\', true, "a/b\\"},
                          {"", 8, 0, true, "\\"},
                          {"abc", 4, 0, false, "abc"},  // full: never overwrite the last letter
                          {"", 1, '/', false, ""}}) {
        // Rows must keep start and expected within 7 characters and size within 8. A smaller
        // c.size only claims less room, so a write past it still lands in buf and shows in the
        // comparison.
        char buf[8];
        std::strcpy(buf, c.start);
        EXPECT_EQ(AddTrailingSeparator(buf, c.size, c.sep), c.ok) << c.start << " " << c.size;
        EXPECT_STREQ(buf, c.expected) << c.start << " " << c.size;
    }
    // No terminator lies within the 3 bytes given, so the call has to fail.
    char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_FALSE(AddTrailingSeparator(unterminated, sizeof unterminated, '/'));
    EXPECT_FALSE(AddTrailingSeparator(nullptr, 8, '/'));
}

TEST(PathSeparators, RemoveTrailing) {
    struct Case { const char* start; const char* expected; };
    // Just one separator is removed per call, so "a//" keeps its first slash.
    for (const Case& c : {Case{"a/b/", "a/b"}, {"a\\", "a"}, {"a//", "a/"}, {"a", "a"}, {"", ""}}) {
        char buf[8];
        std::strcpy(buf, c.start);
        RemoveTrailingSeparator(buf);
        EXPECT_STREQ(buf, c.expected);
    }
    // Nothing to compare here; returning without a crash is the check.
    RemoveTrailingSeparator(nullptr);
}

TEST(PathCopy, ConvertsEverySeparatorOrRefuses) {
    char dst[12];
    EXPECT_TRUE(CopyToForwardSlashes(dst, "a\\b/c\\d", sizeof dst));
    EXPECT_STREQ(dst, "a/b/c/d");
    EXPECT_TRUE(CopyToBackslashes(dst, "a\\b/c/d", sizeof dst));
    EXPECT_STREQ(dst, "a\\b\\c\\d");
    // The first separator decides, not the more frequent one: one slash before two backslashes
    // still gives slashes throughout.
    EXPECT_TRUE(CopyPathNormalized(dst, "x/y\\z\\w", sizeof dst));
    EXPECT_STREQ(dst, "x/y/z/w");
    EXPECT_TRUE(CopyPathNormalized(dst, "x\\y/z", sizeof dst));
    EXPECT_STREQ(dst, "x\\y\\z");
    EXPECT_TRUE(CopyToBackslashes(dst, nullptr, sizeof dst));
    EXPECT_STREQ(dst, "");

    // Eleven characters and the NUL fill the 12 bytes exactly.
    EXPECT_TRUE(CopyToForwardSlashes(dst, "0123456789a", sizeof dst));
    EXPECT_FALSE(CopyToForwardSlashes(dst, "0123456789ab", sizeof dst)) << "one byte too long";
    EXPECT_STREQ(dst, "");
    EXPECT_FALSE(CopyToBackslashes(dst, "0123456789ab", sizeof dst));
    EXPECT_FALSE(CopyPathNormalized(dst, "0123456789ab", sizeof dst));
    EXPECT_FALSE(CopyPathNormalized(nullptr, "a", 4));
    EXPECT_FALSE(CopyPathNormalized(dst, "a", 0));
}

TEST(PathJoinTest, SeparatorsFollowTheFirstOne) {
    struct Case { const char* base; const char* rel; const char* expected; };
    // The base's first separator sets the style for the whole result. A base without one gives
    // backslashes even if rel has slashes, as in "dir" + "a/b"; with an empty or null base, rel's
    // own first separator decides. Leading separators of rel are dropped, and an empty rel still
    // leaves the base with a trailing separator.
    for (const Case& c : {Case{"C:\\Games", "Vastmoor/Data/x.db", "C:\\Games\\Vastmoor\\Data\\x.db"},
                          {"/opt/games/", "//data\\x", "/opt/games/data/x"},
                          {"/opt", "\\\\x", "/opt/x"},
                          {"dir", "a/b", "dir\\a\\b"},
                          {"", "/a/b", "a/b"},
                          {"", "a\\b", "a\\b"},
                          {"/base", "", "/base/"},
                          {nullptr, "x", "x"},
                          {"/base", nullptr, "/base/"}}) {
        char dst[64];
        EXPECT_EQ(PathJoin(dst, sizeof dst, c.base, c.rel), dst);
        EXPECT_STREQ(dst, c.expected) << (c.base ? c.base : "null") << " + " << (c.rel ? c.rel : "null");
        // Starting from "old" shows that the result replaces the string's content and is not
        // appended to it.
        std::string out = "old";
        PathJoinToString(c.base, c.rel, out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PathJoinTest, InPlaceAndTooLong) {
    char dst[10] = "/a/b";
    // Destination and base are the same buffer, so the base must survive until it has been used.
    // The result takes 9 of the 10 bytes.
    EXPECT_EQ(PathJoin(dst, sizeof dst, dst, "c/d"), dst);
    EXPECT_STREQ(dst, "/a/b/c/d");
    EXPECT_EQ(PathJoin(dst, sizeof dst, dst, "ef"), nullptr) << "10 bytes with the NUL";
    // A failed join empties dst, so when joining in place the base is lost too.
    EXPECT_STREQ(dst, "");
    char exact[10];
    EXPECT_EQ(PathJoin(exact, sizeof exact, "/a/b", "cdef"), exact);
    EXPECT_STREQ(exact, "/a/b/cdef");
    EXPECT_EQ(PathJoin(nullptr, 10, "/a", "b"), nullptr);
    // Even an empty result needs a byte for its NUL, so size 0 fails.
    EXPECT_EQ(PathJoin(exact, 0, "", ""), nullptr);
}

TEST(PathJoinTest, StringFormHasNoLengthCap) {
    std::string base(300, 'd');
    std::string rel(400, 'r');
    std::string out;
    // The temporary string lives until the end of the full statement, so its c_str() stays valid
    // during the call. The result has 1 + 300 + 1 + 400 = 702 characters.
    PathJoinToString(("/" + base).c_str(), rel.c_str(), out);
    EXPECT_EQ(out, "/" + base + "/" + rel);
}

}  // namespace
}  // namespace Quillmar::String
