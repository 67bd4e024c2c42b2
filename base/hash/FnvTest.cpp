/*
 * Pins the hashes to fixed values, so a changed constant or a swapped xor and multiply shows up,
 * and checks that case folding stays within ASCII under several C locales.
 */
#include "base/hash/Fnv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace Quillmar::Hash;

TEST(Fnv, PublishedVectors) {
    struct Case {
        const char* text;
        uint32_t hash32;
        uint64_t hash64;
    };
    for (const Case& c : {
             Case{"", 0x811c9dc5u, 0xcbf29ce484222325ull},
             {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
             {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
         }) {
        EXPECT_EQ(Fnv1a32(c.text, strlen(c.text)), c.hash32) << '"' << c.text << '"';
        EXPECT_EQ(Fnv1a64(c.text, strlen(c.text)), c.hash64) << '"' << c.text << '"';
    }
    // With length 0 the pointer is never read, so null is allowed and the basis comes back.
    EXPECT_EQ(Fnv1a32(nullptr, 0), 0x811c9dc5u);
    EXPECT_EQ(Fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
}

TEST(Fnv, UpperFoldsAsciiLettersOnly) {
    EXPECT_EQ(Fnv1a64("ABC", 3), 0xfa2fe219a07442ebull);
    EXPECT_EQ(Fnv1a64Upper("abc", 3), 0xfa2fe219a07442ebull);
    EXPECT_EQ(Fnv1a64Upper("aBc", 3), 0xfa2fe219a07442ebull);
    // Neighbours of the letter ranges, digits and punctuation stay as they are.
    const char* unchanged = "@[`{09_-./";
    EXPECT_EQ(Fnv1a64Upper(unchanged, strlen(unchanged)), Fnv1a64(unchanged, strlen(unchanged)));

    // 0xE9 is an upper-casable letter in Latin-1 locales; a key must not depend on that.
    const unsigned char accented[] = {'c', 'a', 'f', 0xE9};
    const unsigned char folded[] = {'C', 'A', 'F', 0xE9};
    const char* previous = setlocale(LC_CTYPE, nullptr);
    // A later setlocale call may overwrite the returned string, so the name is copied before the
    // loop. It is restored at the end because the locale belongs to the whole process.
    const std::string saved = previous != nullptr ? previous : "C";
    for (const char* locale : {"C", "C.UTF-8", "en_US.ISO-8859-1", "de_DE.ISO-8859-1"}) {
        // A locale that is not installed is passed over rather than failed.
        if (setlocale(LC_CTYPE, locale) == nullptr) continue;
        EXPECT_EQ(Fnv1a64Upper(accented, 4), Fnv1a64(folded, 4)) << locale;
    }
    setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
