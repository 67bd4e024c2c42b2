// The sparse codec: the encoder's choices pinned byte for byte (they are the format others
// read), the decoder's cuts, and round trips over inputs built around its run limits.
#include "archive/compression/Sparse.h"

#include <gtest/gtest.h>

#include <random>

#include "archive/compression/CodecTestSupport.h"

namespace System_ZComp {
namespace {

using namespace codec_test;

Bytes Encoded(const Bytes& input) {
    Bytes out(input.size() * 2 + 16);
    size_t length = 0;
    EXPECT_TRUE(SparseCompress(out.data(), out.size(), &length, input.data(),
                               uint32_t(input.size())));
    out.resize(length);
    return out;
}

// The size header, then the controls and their data.
Bytes Stream(uint32_t size, const Bytes& body) {
    return Concat({Bytes{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                         uint8_t(size)},
                   body});
}

TEST(Sparse, EncoderChoicesArePinned) {
    const Bytes lit = Random(300, 8, 1);
    auto Lit = [&](size_t from, size_t count) {
        return Bytes(lit.begin() + long(from), lit.begin() + long(from + count));
    };
    struct Case {
        const char* name;
        Bytes input;
        Bytes body;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one byte", {0x41}, {0xFF, 0x41}},
        {"two zeros", {0, 0}, {0x7F}},
        {"three bytes, one not zero", {0x41, 0, 0}, {0xFF, 0x41, 0, 0}},
        {"four literals", {1, 2, 3, 4}, {0x83, 1, 2, 3, 4}},
        // A stretch that reaches the end takes its trailing zeros along.
        {"trailing pair of zeros", {1, 2, 3, 4, 0, 0}, {0x85, 1, 2, 3, 4, 0, 0}},
        {"zeros then a tail byte", {0, 0, 0, 0, 0x41}, {0x01, 0xFF, 0x41}},
        {"pairs of zeros stay literal", {1, 0, 0, 2, 0, 0, 0}, {0x83, 1, 0, 0, 2, 0x00}},
        {"100 zeros", Repeat(0, 100), {0x61}},
        {"130 zeros", Repeat(0, 130), {0x7F}},
        {"131 zeros", Repeat(0, 131), {0x00, 0x7D}},
        {"133 zeros", Repeat(0, 133), {0x00, 0x7F}},
        {"134 zeros", Repeat(0, 134), {0x7F, 0x01}},
        {"264 zeros", Repeat(0, 264), {0x7F, 0x7F, 0x01}},
        {"128 literals", Lit(0, 128), Concat({{0xFF}, Lit(0, 128)})},
        {"129 literals", Lit(0, 129), Concat({{0x80}, Lit(0, 1), {0xFF}, Lit(1, 128)})},
        {"130 literals", Lit(0, 130), Concat({{0xFF}, Lit(0, 128), {0x81}, Lit(128, 2)})},
        {"258 literals",
         Lit(0, 258),
         Concat({{0xFF}, Lit(0, 128), {0xFF}, Lit(128, 128), {0x81}, Lit(256, 2)})},
        {"literals, zeros, literals",
         Concat({Lit(0, 5), Repeat(0, 10), Lit(5, 5)}),
         Concat({{0x84}, Lit(0, 5), {0x07, 0x84}, Lit(5, 5)})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encoded(c.input), Stream(uint32_t(c.input.size()), c.body)) << c.name;
    }
}

TEST(Sparse, EncoderStopsAtTheCapacity) {
    const Bytes input = Random(100, 3, 1);
    Guarded out(50);
    size_t length = 0;
    EXPECT_FALSE(SparseCompress(out.data(), out.size(), &length, input.data(), 100));
    EXPECT_EQ(length, 50u);
    EXPECT_TRUE(out.Intact());
    // Exactly the room needed is enough; a byte less is not.
    const Bytes zeros = Repeat(0, 100);
    Guarded exact(5);
    EXPECT_TRUE(SparseCompress(exact.data(), 5, &length, zeros.data(), 100));
    EXPECT_EQ(length, 5u);
    EXPECT_FALSE(SparseCompress(exact.data(), 4, &length, zeros.data(), 100));
    EXPECT_TRUE(exact.Intact());
}

TEST(Sparse, DecoderCutsRunsAtTheDecodedSize) {
    struct Case {
        const char* name;
        Bytes stream;
        Bytes output;
    };
    const Case cases[] = {
        {"128 literals asked, 3 missing", Stream(3, {0xFF, 1, 2, 3}), {1, 2, 3}},
        {"130 zeros asked, 5 missing", Stream(5, {0x7F}), Repeat(0, 5)},
        {"runs after the size are not read", Stream(2, {0x81, 7, 8, 0x85, 1}), {7, 8}},
        {"a run cut midway", Stream(4, {0x81, 7, 8, 0x05}), {7, 8, 0, 0}},
        {"size 0", Stream(0, {0x12}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded out(c.output.size());
        size_t length = 99;
        ASSERT_TRUE(SparseDecompress(out.data(), out.size(), &length, c.stream.data(),
                                     c.stream.size()));
        EXPECT_EQ(length, c.output.size());
        EXPECT_EQ(out.Prefix(length), c.output);
        EXPECT_TRUE(out.Intact());
    }
}

TEST(Sparse, RoundTripsAroundTheRunLimits) {
    // Stretches of literals and zeros whose lengths sit at and around 1-3, 127-134 and 258.
    const size_t lengths[] = {1, 2, 3, 4, 127, 128, 129, 130, 131, 132, 133, 134, 258, 300};
    std::mt19937 random(42);
    for (int round = 0; round < 300; ++round) {
        Bytes input;
        const int parts = 1 + int(random() % 6);
        for (int i = 0; i < parts; ++i) {
            const size_t length = lengths[random() % std::size(lengths)];
            input = Concat({input, random() % 2 ? Repeat(0, length) : Random(length, random(), 1)});
        }
        const Bytes stream = Encoded(input);
        Guarded out(input.size());
        size_t length = 0;
        ASSERT_TRUE(
            SparseDecompress(out.data(), out.size(), &length, stream.data(), stream.size()));
        ASSERT_EQ(out.Prefix(length), input) << round;
        ASSERT_TRUE(out.Intact());
    }
}

}  // namespace
}  // namespace System_ZComp
