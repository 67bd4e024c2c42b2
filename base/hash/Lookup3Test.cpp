/*
 * Checks the lookup3 hash against fixed results, against a second byte-wise implementation kept
 * here, and across key alignments. The random bytes and seeds come from generators with fixed
 * seeds, so a failure repeats with the same data on the next run.
 */
#include "base/hash/Lookup3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Quillmar::Hash;

TEST(Lookup3, PublishedDriverValues) {
    const char* four = "Four score and seven years ago";
    struct Case {
        const char* key;
        uint32_t primaryIn, secondaryIn, primaryOut, secondaryOut;
    };
    for (const Case& c : {
             // An empty key shows the seeding alone. With seeds 0 and 0xdeadbeef, secondary is
             // 0xdeadbeef + 0 and primary adds the second seed to that: 0x1bd5b7dde, cut to 32
             // bits as 0xbd5b7dde.
             Case{"", 0, 0, 0xdeadbeef, 0xdeadbeef},
             {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
             {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
             {four, 0, 0, 0x17770551, 0xce7226e6},
             {four, 0, 1, 0xe3607cae, 0xbd371de4},
             {four, 1, 0, 0xcd628161, 0x6cbea4b3},
         }) {
        // The hash overwrites its seeds with the results, so each case works on copies.
        uint32_t primary = c.primaryIn;
        uint32_t secondary = c.secondaryIn;
        HashLittle2(c.key, strlen(c.key), primary, secondary);
        EXPECT_EQ(primary, c.primaryOut)
            << '"' << c.key << "\" " << c.primaryIn << "," << c.secondaryIn;
        EXPECT_EQ(secondary, c.secondaryOut)
            << '"' << c.key << "\" " << c.primaryIn << "," << c.secondaryIn;
    }
}

TEST(Lookup3, To64PacksSecondaryAbovePrimary) {
    // The seeds are 2 and 1: secondary becomes 0xdeadbeef + 2 = 0xdeadbef1, and primary one more,
    // 0xdeadbef2. The two halves differ, so swapped packing would be noticed.
    EXPECT_EQ(HashLittle2To64("", 0), 0xdeadbef1deadbef2ull);
    EXPECT_EQ(HashLittle2To64(nullptr, 0), 0xdeadbef1deadbef2ull);
    EXPECT_EQ(HashLittle2To64("a", 1), 0x6dacec851cd637bbull);
}

// The published byte-at-a-time path, transcribed literally: an oracle for the lengths the
// driver values miss, where the last block is exactly full (12, 24, 36) or one byte over.
// clang-format off
void PublishedBytePath(const uint8_t* k, size_t length, uint32_t* pc, uint32_t* pb) {
    // Holds for counts 1 to 31 only, since a count of 0 would shift by 32. The counts used here
    // run from 4 to 25.
    auto rot = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + uint32_t(length) + *pc;
    c += *pb;
    // Strictly more than 12: a key of 24 bytes goes round once and leaves a full block of 12 for
    // the switch, which must get the final mixing instead of this one.
    while (length > 12) {
        // The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24
        // would not fit a signed int. The first byte is the lowest on every host.
        a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
        b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
        c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
        a -= c; a ^= rot(c, 4);  c += b;
        b -= a; b ^= rot(a, 6);  a += c;
        c -= b; c ^= rot(b, 8);  b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4);  b += a;
        length -= 12;
        k += 12;
    }
    // Enters at the last byte present and falls through to the first. With 5 bytes left, k[4] goes
    // into b and k[3] to k[0] into a. Absent bytes add nothing, which equals the zero-filled tail
    // in HashLittle2.
    switch (length) {
        case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
        case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
        case 10: c += uint32_t(k[9]) << 8;   [[fallthrough]];
        case 9:  c += k[8];                  [[fallthrough]];
        case 8:  b += uint32_t(k[7]) << 24;  [[fallthrough]];
        case 7:  b += uint32_t(k[6]) << 16;  [[fallthrough]];
        case 6:  b += uint32_t(k[5]) << 8;   [[fallthrough]];
        case 5:  b += k[4];                  [[fallthrough]];
        case 4:  a += uint32_t(k[3]) << 24;  [[fallthrough]];
        case 3:  a += uint32_t(k[2]) << 16;  [[fallthrough]];
        case 2:  a += uint32_t(k[1]) << 8;   [[fallthrough]];
        case 1:  a += k[0];                  break;
        // Reached only when the key was empty from the start, since the loop leaves 1 to 12 bytes
        // of any other key. It returns before the final mixing.
        case 0:  *pc = c; *pb = b;           return;
    }
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    *pc = c;
    *pb = b;
}
// clang-format on

TEST(Lookup3, MatchesPublishedBytePathAtEveryLength) {
    std::mt19937 rng(3);
    std::vector<uint8_t> bytes(100);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    // Lengths 0 to 100 meet every remainder of the 12-byte block, with up to eight passes of the
    // loop before it.
    for (size_t length = 0; length <= bytes.size(); ++length) {
        // Fresh seeds for each length make the comparison cover how the seeds enter the state too.
        const uint32_t seed1 = rng();
        const uint32_t seed2 = rng();
        uint32_t primary = seed1, secondary = seed2;
        uint32_t expectedPrimary = seed1, expectedSecondary = seed2;
        HashLittle2(bytes.data(), length, primary, secondary);
        PublishedBytePath(bytes.data(), length, &expectedPrimary, &expectedSecondary);
        EXPECT_EQ(primary, expectedPrimary) << length;
        EXPECT_EQ(secondary, expectedSecondary) << length;
    }
}

// Each key sits at every offset of a heap block that ends exactly where the key ends, so a
// word read past the end, the published fast paths' habit, is an ASan error here.
TEST(Lookup3, AnyAlignmentGivesTheSameHashAndReadsOnlyTheKey) {
    std::mt19937 rng(7);
    std::vector<uint8_t> key(40);
    for (uint8_t& b : key) b = uint8_t(rng());
    for (size_t length = 0; length <= key.size(); ++length) {
        const uint64_t expected = HashLittle2To64(key.data(), length);
        // Eight neighbouring offsets give every address remainder modulo 8, so the 4-byte loads
        // meet aligned and unaligned addresses.
        for (size_t offset = 0; offset < 8; ++offset) {
            auto block = std::make_unique<uint8_t[]>(offset + length);
            std::memcpy(block.get() + offset, key.data(), length);
            EXPECT_EQ(HashLittle2To64(block.get() + offset, length), expected)
                << length << " bytes at offset " << offset;
        }
    }
}

}  // namespace
