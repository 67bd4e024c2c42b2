// Compression dispatch: round trips over every type and list, the block rules, the codecs'
// parameters as they show in their headers, and the refusals, none of which writes past the
// destination.
#include "archive/compression/ZComp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/compression/CodecArena.h"
#include "archive/compression/CodecTestSupport.h"
#include "archive/ZFile.h"
#include "base/file/FileError.h"

namespace System_ZComp {
namespace {

using namespace codec_test;

// One round-trip sample. The name goes into the trace, so a failure tells which sample broke.
struct Input {
    const char* name;
    Bytes bytes;
};

// Picks sizes around the limits of the sparse format. A zero control stands for its value plus 3,
// so the largest, 0x7F, covers 130 zeros; runs of 131, 132 and 133 leave 1, 2 and 3 zeros over,
// and only the last remainder is long enough for a control of its own. The mixed sample puts a run
// of 2 zeros, too short for a control, between literals.
std::vector<Input> RoundTripInputs() {
    return {
        {"one byte", {0x41}},
        {"100 zeros", Repeat(0, 100)},
        {"129 literals", Random(129, 1, 1)},
        {"131 zeros", Repeat(0, 131)},
        {"132 zeros", Repeat(0, 132)},
        {"133 zeros", Repeat(0, 133)},
        {"zeros around literals", Concat({Repeat(0, 134), Random(129, 2, 1), Repeat(0, 2),
                                          Random(3, 3, 1), Repeat(0, 3)})},
        {"text", Text(4096)},
        {"random", Random(4096, 4)},
        {"64 KiB mixed", Mixed(65536)},
    };
}

// The low byte of an entry is the codec type; the high byte, zero here, selects a level. 0x22 and
// 0x30 are chains, sparse (0x20) followed by zlib (0x02) or bzip2 (0x10). The last list makes
// three codecs compete. Implode (0x08) is left out because Compress cannot produce it;
// PinnedBlocks covers that.
const std::vector<std::vector<uint16_t>> kLists = {
    {0x02}, {0x10}, {0x12}, {0x20}, {0x22}, {0x30}, {0x02, 0x10, 0x12}};

// Entries print in decimal, so the list {0x02, 0x10} shows in a trace as {2,16,}.
std::string ListName(const std::vector<uint16_t>& list) {
    std::string name = "{";
    for (uint16_t entry : list) name += std::to_string(entry) + ",";
    return name + "}";
}

// Returns -1 when no error is recorded. Zero would not do as the empty answer, because an unknown
// type 0x00 is reported with code 0.
int32_t NewestErrorCode() {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    return state != nullptr && state->head != nullptr ? state->head->code : -1;
}

// Gives an empty string when nothing is recorded, so a comparison with an expected message fails
// instead of reading through a null head.
std::string NewestErrorText() {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    return state != nullptr && state->head != nullptr ? state->head->raw : "";
}

// Compresses with a list into a fresh buffer the size of the input.
Bytes Compressed(const Bytes& input, const std::vector<uint16_t>& list,
                 uint32_t* needsChecksum = nullptr) {
    // The spare byte is not offered to Compress: length, the capacity passed in, is the input size
    // alone.
    Bytes out(input.size() + 1);
    uint32_t length = uint32_t(input.size());
    // 7 is neither of the two answers the tests expect, so a Compress that left the flag unset
    // would show up.
    uint32_t needs = 7;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot
    // stand in a function that returns Bytes.
    EXPECT_TRUE(Compress(out.data(), &length, &needs, input.data(), uint32_t(input.size()),
                         uint32_t(list.size()), list.data()));
    if (needsChecksum != nullptr) *needsChecksum = needs;
    // Trimming to the reported length lets callers read the compressed size from the vector; a
    // result as long as the input means that the bytes were stored unchanged.
    out.resize(length);
    return out;
}

// Runs each sample through each list twice, with separate buffers and in place, and decodes the
// result the same way. The destination has exactly the input's size, so a codec that needs scratch
// room beyond it would damage the guard.
TEST(ZComp, RoundTripsEveryInputThroughEveryList) {
    for (const Input& input : RoundTripInputs()) {
        for (const auto& list : kLists) {
            SCOPED_TRACE(std::string(input.name) + " " + ListName(list));
            const uint32_t size = uint32_t(input.bytes.size());
            for (const bool inPlace : {false, true}) {
                SCOPED_TRACE(inPlace ? "in place" : "apart");
                // Allocated anew for each placement, so what the run with separate buffers left
                // behind cannot help the run in place.
                Guarded dst(size);
                Bytes source = input.bytes;
                uint8_t* from = inPlace ? dst.data() : source.data();
                if (inPlace) std::memcpy(dst.data(), input.bytes.data(), size);
                uint32_t length = size, needs = 7;
                ASSERT_TRUE(Compress(dst.data(), &length, &needs, from, size,
                                     uint32_t(list.size()), list.data()));
                ASSERT_LE(length, size);
                ASSERT_TRUE(dst.Intact());
                // A shorter result starts with the type that won. A result of full length has no
                // type byte and must equal the input, because Decompress tells the two apart by
                // length alone.
                if (length < size) {
                    bool listed = false;
                    // The cast drops the level in the high byte; only the type is written to the
                    // block.
                    for (uint16_t entry : list) listed |= uint8_t(entry) == dst.data()[0];
                    EXPECT_TRUE(listed) << int(dst.data()[0]);
                } else {
                    EXPECT_EQ(dst.Prefix(size), input.bytes);
                }
                // Checked only for separate buffers: in place, source is not what Compress reads.
                if (!inPlace) {
                    EXPECT_EQ(source, input.bytes) << "the input was written";
                }

                // Decoding in place needs the block at the buffer's start, as it came out.
                Guarded out(size);
                // A copy of the block is kept outside both guarded buffers, so decoding with
                // separate buffers has an input that its output cannot overwrite.
                const Bytes block = dst.Prefix(length);
                std::memcpy(out.data(), block.data(), length);
                const uint8_t* blockFrom = inPlace ? out.data() : block.data();
                // The exact original size is passed, which also makes a stored block recognisable:
                // its length equals the expected one and it is copied.
                uint32_t decoded = size;
                ASSERT_TRUE(Decompress(out.data(), &decoded, blockFrom, length));
                EXPECT_EQ(decoded, size);
                EXPECT_EQ(out.Prefix(size), input.bytes);
                EXPECT_TRUE(out.Intact());
            }
        }
    }
}

// Fixes exact output bytes and the checksum flag for small cases, so a change of format shows up
// even when compressor and decompressor change together and still round trip.
TEST(ZComp, PinnedBlocks) {
    // 100 zeros as sparse: the type, the size big-endian and one control of 97 + 3 zeros.
    uint32_t needs = 0;
    EXPECT_EQ(Compressed(Repeat(0, 100), {0x20}, &needs),
              (Bytes{0x20, 0x00, 0x00, 0x00, 0x64, 0x61}));
    EXPECT_EQ(needs, 1u);

    // Ten bytes that nothing shortens by two stay as they are, and need a checksum.
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(Compressed(ten, {0x02, 0x10, 0x12, 0x20, 0x22, 0x30}, &needs), ten);
    EXPECT_EQ(needs, 1u);

    // Implode has no compressor: the input never changes.
    const Bytes zeros = Repeat(0, 4096);
    EXPECT_EQ(Compressed(zeros, {0x08}, &needs), zeros);
    EXPECT_EQ(needs, 1u);

    // An empty list copies.
    EXPECT_EQ(Compressed(zeros, {}, &needs), zeros);
    EXPECT_EQ(needs, 1u);
}

// The flag tells the caller whether the block needs a checksum from outside. Zlib, bzip2 and LZMA
// alone expect 0. Sparse expects 1, and so do its chains, although their last stage is zlib or
// bzip2.
TEST(ZComp, NeedsChecksumOnlyWithoutTheCodecsOwnCheck) {
    // Text gives the general codecs something to shorten and the zero run does the same for
    // sparse, so each type and chain gains and yields a real block.
    const Bytes input = Concat({Text(3000), Repeat(0, 3000)});
    struct Case {
        uint16_t type;
        uint32_t needs;
    };
    for (const Case& c : {Case{0x02, 0}, {0x10, 0}, {0x12, 0}, {0x20, 1}, {0x22, 1}, {0x30, 1}}) {
        uint32_t needs = 7;
        const Bytes block = Compressed(input, {c.type}, &needs);
        // Must hold before the next check: a stored result would have the input's first byte where
        // the type is expected.
        ASSERT_LT(block.size(), input.size()) << c.type;
        EXPECT_EQ(block[0], c.type);
        EXPECT_EQ(needs, c.needs) << c.type;
    }
}

// Compresses with each entry alone to find the best length, then expects the whole list to give
// the same length and type. The list names 0x02 twice, so a duplicate with an equal length takes
// part too.
TEST(ZComp, ShortestResultWinsAndTheFirstOfEqualOnes) {
    const Bytes input = Mixed(16384, 3);
    size_t shortest = input.size();
    uint8_t winner = 0;
    const std::vector<uint16_t> list = {0x20, 0x02, 0x10, 0x22, 0x12, 0x30, 0x02};
    for (uint16_t entry : list) {
        const size_t length = Compressed(input, {entry}).size();
        // The strict comparison keeps the earlier entry on a tie, which is the rule expected of
        // Compress.
        if (length < shortest) {
            shortest = length;
            winner = uint8_t(entry);
        }
    }
    const Bytes block = Compressed(input, list);
    EXPECT_EQ(block.size(), shortest);
    EXPECT_EQ(block[0], winner);
}

// A chain is dropped as soon as one stage fails to shorten its input, whatever a later stage could
// still gain. Sparse adds a four-byte size and control bytes, so it lengthens data that has no
// zero runs.
TEST(ZComp, ChainCountsOnlyWhenEveryStageGains) {
    // Random bytes without zero runs: sparse alone grows them, so its chains never win even
    // though zlib could squeeze the sparse output of a more regular input.
    const Bytes noise = Random(2000, 9, 1);
    EXPECT_EQ(Compressed(noise, {0x22, 0x30}), noise);
    // Text without zero runs: sparse grows it, zlib alone would shrink it a lot.
    const Bytes text = Text(4000);
    EXPECT_EQ(Compressed(text, {0x22}), text);
    // Shows that zlib does gain on this text, so the stored result of 0x22 above comes from the
    // sparse stage and not from incompressible input.
    EXPECT_EQ(Compressed(text, {0x02})[0], 0x02);
}

// Reads the two zlib header bytes that follow the type: block[1] holds the window in its high
// nibble and the method in its low one, block[2] the level class in its top two bits.
TEST(ZComp, ZlibWindowFollowsTheInputLengthAndLevelTheEntry) {
    // CINFO is the window's bits minus 8; zlib writes a requested 8 as 9.
    struct Case {
        size_t length;
        int bits;
    };
    // The lengths straddle the powers of two. For 513, 2^9 = 512 is too small, so 10 bits are
    // chosen and the header byte is 0x28: 2 + 8 = 10. For 200 and 256 the request is 8 bits, yet
    // the header shows 9.
    for (const Case& c : {Case{200, 9}, {256, 9}, {257, 9}, {512, 9}, {513, 10}, {1024, 10},
                          {2048, 11}, {4096, 12}, {8192, 13}, {8193, 14}, {16384, 14},
                          {16385, 15}, {65536, 15}}) {
        const Bytes block = Compressed(Text(c.length), {0x02});
        ASSERT_EQ(block[0], 0x02) << c.length;
        EXPECT_EQ((block[1] >> 4) + 8, c.bits) << c.length;
        EXPECT_EQ(block[1] & 15, Z_DEFLATED);
    }
    // Asks the function directly, since the header cannot show a request for 8 bits.
    EXPECT_EQ(ZlibWindowBits(256), 8);

    // FLEVEL: 3 for zlib's level 9, 0 for level 1, 2 for the default.
    struct Level {
        uint16_t entry;
        int flevel;
    };
    // The high byte of the entry is the level: 1 selects zlib's level 9, 2 selects level 1, and
    // others, such as 0 and 9 here, the default.
    for (const Level& c : {Level{0x0102, 3}, {0x0202, 0}, {0x0002, 2}, {0x0902, 2}}) {
        const Bytes block = Compressed(Text(3000), {c.entry});
        EXPECT_EQ(block[2] >> 6, c.flevel) << std::hex << c.entry;
    }
}

// After the type come a zero byte, the properties byte, four bytes of dictionary size and eight of
// length, both little-endian. The stream itself starts at block[15].
TEST(ZComp, LzmaHeaderCarriesPropertiesDictionaryAndLength) {
    struct Case {
        size_t length;
        uint32_t dictionary;
    };
    // The dictionary is the smallest power of two above the length, but at least 4096: 4095 would
    // still give 4096, while 4096 gives 8192. The pairs 2047 and 4096, and 65535 and 65536, pin
    // both sides of that rule.
    for (const Case& c : {Case{1500, 4096}, {2047, 4096}, {4096, 8192}, {5000, 8192},
                          {65535, 65536}, {65536, 131072}}) {
        const Bytes block = Compressed(Text(c.length), {0x12});
        ASSERT_EQ(block[0], 0x12);
        EXPECT_EQ(block[1], 0);
        // The properties byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93 = 0x5D.
        EXPECT_EQ(block[2], 0x5D) << "lc 3, lp 0, pb 2";
        uint32_t dictionary = 0;
        for (int i = 0; i < 4; ++i) dictionary |= uint32_t(block[3 + i]) << (8 * i);
        EXPECT_EQ(dictionary, c.dictionary) << c.length;
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i) length |= uint64_t(block[7 + i]) << (8 * i);
        EXPECT_EQ(length, c.length);
    }
    // The two ends of the range, 2^26 and 4096, are tested on the function alone, without
    // compressing a gigabyte.
    EXPECT_EQ(LzmaDictionarySize(size_t(1) << 30), uint32_t(1) << 26);
    EXPECT_EQ(LzmaDictionarySize(0), 4096u);
}

// Had the caller expected more than 4 bytes, the same block would be read as type 0xFF and
// refused, as the table of refusals shows.
TEST(ZComp, StoredBlockIsCopiedUnread) {
    // The first byte names no codec; as long as the expected output it is data.
    const Bytes block = {0xFF, 0x00, 0x12, 0x34};
    Guarded out(4);
    uint32_t length = 4;
    ASSERT_TRUE(Decompress(out.data(), &length, block.data(), 4));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(out.Prefix(4), block);
    EXPECT_TRUE(out.Intact());
}

// The destination offers 5000 bytes for 1000 bytes of data. Decompress must lower length to 1000,
// because callers have no other way to learn where the output ends.
TEST(ZComp, ReportsTheLengthProducedNotTheOneExpected) {
    const Bytes input = Concat({Text(700), Repeat(0, 300)});
    for (uint16_t type : {0x02, 0x10, 0x12, 0x20, 0x22, 0x30}) {
        const Bytes block = Compressed(input, {type});
        Guarded out(5000);
        uint32_t length = 5000;
        ASSERT_TRUE(Decompress(out.data(), &length, block.data(), uint32_t(block.size())))
            << type;
        EXPECT_EQ(length, input.size()) << type;
        EXPECT_EQ(out.Prefix(length), input);
    }
}

// A block made by hand: the type and the codec's bytes.
Bytes Block(uint8_t type, const Bytes& payload) {
    return Concat({Bytes{type}, payload});
}

// Drops bytes from the end. The block must hold at least that many, or the unsigned subtraction
// wraps and resize is asked for a huge size.
Bytes Cut(Bytes block, size_t drop) {
    block.resize(block.size() - drop);
    return block;
}

// Overwrites only the dictionary field, bytes 3 to 6 in little-endian order. The stream behind it
// stays valid, so a refusal or a large allocation can only come from the declared size.
Bytes LzmaWithDictionary(uint32_t dictionary) {
    Bytes block = Compressed(Text(3000), {0x12});
    for (int i = 0; i < 4; ++i) block[3 + i] = uint8_t(dictionary >> (8 * i));
    return block;
}

// Feeds damaged, oversized and unknown blocks to Decompress. Each must fail with its code, leave
// length as it was and keep the guard intact; bytes inside the destination may change, as a codec
// can fail halfway.
TEST(ZComp, RefusalsWriteNothingPastTheDestination) {
    const Bytes text = Text(3000);
    const Bytes zlib = Compressed(text, {0x02});
    const Bytes bzip2 = Compressed(text, {0x10});
    const Bytes lzma = Compressed(text, {0x12});
    const Bytes sparse = Compressed(Concat({Text(500), Repeat(0, 500)}), {0x20});
    // Written by hand, because Compress has no implode encoder to make one. It decodes to more
    // than 12 bytes, which the last case relies on.
    const Bytes aiai = {0x08, 0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    Bytes lzmaBadFirst = lzma;
    // Byte 1 follows the type and is 0 in a valid LZMA block.
    lzmaBadFirst[1] = 1;
    // Expected when the type is known but its data does not decode or does not fit. Impossible
    // sizes give 87 instead, and an unknown type gives the type byte itself.
    constexpr int32_t kInvalid = 1006;

    // expected is both the length passed to Decompress and the size of the guarded buffer; code is
    // the error that must end up newest.
    struct Case {
        const char* name;
        Bytes block;
        uint32_t expected;
        int32_t code;
    };
    // Several cases sit one step past a limit. The LZMA header is 14 bytes after the type, so 13
    // is one short. The largest valid properties byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the
    // first bad one. Cutting 4 bytes from zlib removes just its trailing Adler-32. In "sparse ends
    // early", control 0x01 yields 4 zeros of the 10 declared.
    const Case cases[] = {
        {"unknown type 0x05", Block(0x05, Repeat(1, 20)), 100, 0x05},
        {"unknown type 0xff", Block(0xFF, Repeat(1, 20)), 100, 0xFF},
        {"type 0 is not stored", Block(0x00, Repeat(1, 20)), 100, 0x00},
        {"empty block", {}, 100, 87},
        {"expected below the block", zlib, uint32_t(zlib.size() - 1), 87},
        {"zlib cut", Cut(zlib, 10), 3000, kInvalid},
        {"zlib without its end", Cut(zlib, 4), 3000, kInvalid},
        {"zlib larger than expected", zlib, 2999, kInvalid},
        {"zlib bad byte", [&] { Bytes b = zlib; b[1] ^= 0xFF; return b; }(), 3000, kInvalid},
        {"bzip2 cut", Cut(bzip2, 10), 3000, kInvalid},
        {"bzip2 larger than expected", bzip2, 2999, kInvalid},
        {"lzma cut", Cut(lzma, 40), 3000, kInvalid},
        {"lzma first byte not 0", lzmaBadFirst, 3000, kInvalid},
        {"lzma 13 bytes", Bytes(lzma.begin(), lzma.begin() + 14), 3000, kInvalid},
        {"lzma dictionary above 2^26", LzmaWithDictionary((1u << 26) + 1), 3000, kInvalid},
        {"lzma bad properties", [&] { Bytes b = lzma; b[2] = 225; return b; }(), 3000, kInvalid},
        {"sparse under 5 bytes", Block(0x20, {0, 0, 0, 1}), 100, kInvalid},
        {"sparse larger than expected", Block(0x20, {0, 0, 0, 101, 0x7F}), 100, kInvalid},
        {"sparse size near 4 GiB", Block(0x20, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 100, kInvalid},
        {"sparse literals cut", Block(0x20, {0, 0, 0, 10, 0x89, 1, 2, 3}), 100, kInvalid},
        {"sparse ends early", Block(0x20, {0, 0, 0, 10, 0x01}), 100, kInvalid},
        {"sparse chain, zlib cut", Cut(Compressed(Repeat(0, 3000), {0x22}), 3), 3000, kInvalid},
        {"implode literal mode 2 (-1)", Block(0x08, {0x02, 0x04, 0x82, 0x24}), 100, kInvalid},
        {"implode dictionary 7 (-2)", Block(0x08, {0x00, 0x07, 0x82, 0x24}), 100, kInvalid},
        {"implode dictionary 3 (-2)", Block(0x08, {0x00, 0x03, 0x82, 0x24}), 100, kInvalid},
        // A match before any output: bit 1, then a length and distance reaching back.
        {"implode distance too far (-3)", Block(0x08, {0x00, 0x04, 0xFF, 0xFF, 0xFF}), 100,
         kInvalid},
        {"implode out of input (2)", Cut(aiai, 2), 100, kInvalid},
        {"implode header only (2)", Block(0x08, {0x00, 0x04}), 100, kInvalid},
        {"implode larger than expected", aiai, 12, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Errors pile up in a chain, so it is emptied first; otherwise a case that reported
        // nothing could pass on the error of the one before.
        Quillmar::File::ClearFileErrors();
        Guarded out(c.expected, 0xA5);
        uint32_t length = c.expected;
        // A value that none of the cases expects, so an untouched last error can be told from one
        // that was set.
        Quillmar::Kelvat::ZFileLastError = 12345;
        EXPECT_FALSE(Decompress(out.data(), &length, c.block.data(), uint32_t(c.block.size())));
        EXPECT_EQ(NewestErrorCode(), c.code);
        // Type 0 pushes as an informational message and leaves the last error as it was.
        EXPECT_EQ(Quillmar::Kelvat::ZFileLastError.load(), c.code == 0 ? 12345u : uint32_t(c.code));
        EXPECT_EQ(length, c.expected);
        EXPECT_TRUE(out.Intact());
        EXPECT_TRUE(Quillmar::File::ChainHasSource(Quillmar::File::kSourceArchive));
    }

    // Checks the message texts. 60 bytes of input against 50 expected are refused by size,
    // whatever the block holds.
    Quillmar::File::ClearFileErrors();
    uint32_t length = 50;
    Bytes out(50);
    EXPECT_FALSE(Decompress(out.data(), &length, zlib.data(), 60));
    EXPECT_EQ(NewestErrorText(), "System_ZComp::Decompress - size error 50 60 50");
    Quillmar::File::ClearFileErrors();
    length = 100;
    // 21 bytes in all, fewer than the 100 expected, so the block passes the size check and is
    // refused for its type.
    const Bytes unknown = Block(0x44, Repeat(1, 20));
    EXPECT_FALSE(Decompress(out.data(), &length, unknown.data(), 21));
    EXPECT_EQ(NewestErrorText(), "System_ZComp::Decompress - Unrecognized Compression Type");
}

// Differs from zlib and bzip2, which refuse a stream longer than the destination. The block itself
// must still be shorter than the 2000 bytes expected, or the size check would refuse it before the
// codec runs.
TEST(ZComp, LzmaDecodesForTheExpectedLength) {
    // The stored length is not read: a longer stream stops where the destination ends.
    const Bytes text = Text(3000);
    const Bytes block = Compressed(text, {0x12});
    Guarded out(2000);
    uint32_t length = 2000;
    ASSERT_TRUE(Decompress(out.data(), &length, block.data(), uint32_t(block.size())));
    EXPECT_EQ(length, 2000u);
    EXPECT_EQ(out.Prefix(2000), Bytes(text.begin(), text.begin() + 2000));
    EXPECT_TRUE(out.Intact());
}

// Covers the two ways Compress fails: a list with an unknown type, and a destination too small for
// the raw copy when no codec gains.
TEST(ZComp, CompressRefusesUnknownTypesAndTooSmallDestinations) {
    const Bytes input = Repeat(0, 100);
    Guarded out(100, 0x5A);
    uint32_t length = 100, needs = 7;
    // The unknown entry stands between two valid ones. 0x0104 has type 0x04 and a level of 1, and
    // the error code must be the type without the level. Not even the 0x02 before it may leave
    // bytes in the destination.
    const uint16_t list[] = {0x02, 0x0104, 0x20};
    Quillmar::File::ClearFileErrors();
    EXPECT_FALSE(Compress(out.data(), &length, &needs, input.data(), 100, 3, list));
    EXPECT_EQ(NewestErrorCode(), 0x04);
    EXPECT_EQ(NewestErrorText(), "System_ZComp::Compress - Unrecognized Compression Type");
    EXPECT_EQ(out.Prefix(100), Repeat(0x5A, 100)) << "nothing written";
    EXPECT_EQ(length, 100u);

    // A destination smaller than the input takes a winner that fits, never the raw copy.
    const Bytes noise = Random(100, 5);
    Guarded small(50, 0x5A);
    length = 50;
    Quillmar::File::ClearFileErrors();
    // The count of 1 limits the list to 0x02. Random bytes do not shrink, so only the copy of 100
    // bytes is left, and 50 cannot hold it.
    EXPECT_FALSE(Compress(small.data(), &length, &needs, noise.data(), 100, 1, list));
    EXPECT_EQ(NewestErrorCode(), 87);
    EXPECT_TRUE(small.Intact());
    length = 50;
    // Starting at the third entry leaves just sparse. 100 zeros become one type byte, four size
    // bytes and one control, 6 in all.
    EXPECT_TRUE(Compress(small.data(), &length, &needs, input.data(), 100, 1, list + 2));
    EXPECT_EQ(length, 6u);
    EXPECT_TRUE(small.Intact());
}

// Watches the arena's count of heap fallbacks: it must stand still for zlib both ways and for LZMA
// decoding, and rise for LZMA encoding.
TEST(ZComp, CommonSectorsNeedNoHeap) {
    // zlib at its largest window and LZMA decoding of sector-sized streams fit the arena.
    const Bytes input = Mixed(65536, 21);
    const Bytes zlib = Compressed(input, {0x02});
    const Bytes lzma = Compressed(Bytes(input.begin(), input.begin() + 16384), {0x12});
    const Bytes large = LzmaWithDictionary(uint32_t(1) << 26);
    // The arena belongs to the calling thread, so the count reflects just the work this test does
    // itself.
    CodecArena& arena = CodecArena::ForThisThread();
    // Read after the blocks are made, since making the LZMA ones already goes to the heap and
    // raises the count.
    const uint64_t before = arena.FallbackCount();
    Bytes out(65536);
    uint32_t length = 65536;
    ASSERT_TRUE(Decompress(out.data(), &length, zlib.data(), uint32_t(zlib.size())));
    EXPECT_EQ(length, 65536u);
    // The result is not needed: the call is there to run the encoder with its 15-bit window while
    // the count is watched.
    Compressed(input, {0x02});
    length = 16384;
    ASSERT_TRUE(Decompress(out.data(), &length, lzma.data(), uint32_t(lzma.size())));
    EXPECT_EQ(arena.FallbackCount(), before);
    // A stream that declares the largest dictionary still decodes with one the size of its
    // output, never 64 MiB.
    length = 3000;
    ASSERT_TRUE(Decompress(out.data(), &length, large.data(), uint32_t(large.size())));
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(arena.FallbackCount(), before);

    // LZMA's encoder does not fit and takes the heap, then gives it back.
    Compressed(Text(4096), {0x12});
    EXPECT_GT(arena.FallbackCount(), before);
}

// Eight threads decode and encode together. The inputs and blocks are complete before the first
// thread starts and are only read afterwards, so they need no lock.
TEST(ZComp, ThreadsDecodeAtOnceWithTheirOwnArenas) {
    constexpr int kThreads = 8;
    std::vector<Bytes> inputs, zlibBlocks, lzmaBlocks;
    for (int i = 0; i < kThreads; ++i) {
        inputs.push_back(Mixed(16384, 100 + i));
        zlibBlocks.push_back(Compressed(inputs.back(), {0x02}));
        lzmaBlocks.push_back(Compressed(inputs.back(), {0x12}));
    }
    // Each thread adds only to its own element, so the counters need no lock either. The checks
    // wait for the main thread.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Bytes out(16384), block(16384);
            for (int round = 0; round < 20; ++round) {
                // The index moves on each round, so threads work on different inputs at a time:
                // thread 3 in round 6 takes input (3 + 6) % 8 = 1. Twenty rounds bring every input
                // to each thread at least twice.
                const Bytes& input = inputs[(t + round) % kThreads];
                for (const auto& blocks : {&zlibBlocks, &lzmaBlocks}) {
                    const Bytes& source = (*blocks)[(t + round) % kThreads];
                    uint32_t length = 16384;
                    if (!Decompress(out.data(), &length, source.data(),
                                    uint32_t(source.size())) ||
                        out != input) {
                        ++failures[t];
                    }
                }
                uint32_t length = 16384, needs = 0;
                const uint16_t list = 0x02;
                // A length of 16384 would mean the input was merely stored, which counts as a
                // failure here because zlib has to gain on it.
                if (!Compress(block.data(), &length, &needs, input.data(), 16384, 1, &list) ||
                    length >= 16384) {
                    ++failures[t];
                }
            }
        });
    }
    // All threads are joined before the counters are read and before the vectors they hold by
    // reference go away.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace System_ZComp
