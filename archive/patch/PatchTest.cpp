/*
 * Checks the patch library against two references: results from the system's bsdiff and bspatch,
 * and patches assembled byte by byte whose output is known in advance. The small builders nest: a
 * raw BSDIFF40 body may be run-length packed, then wrapped in a legacy or chunked container, and
 * the bytes go to CreatePatch, ApplyPatchBuffer or ApplyBsdiff. The builders also accept false
 * lengths and flags, so a refusal test can spoil one field and leave the rest well formed. The
 * file error chain and ZFileLastError outlive a single call, so tests that look at them clear them
 * first.
 */
#include "archive/patch/Patch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/FormatConstants.h"
#include "archive/ZFile.h"
#include "archive/compression/CodecTestSupport.h"
#include "base/file/FileError.h"
#include "base/hash/Md5.h"
#include "base/string/Hex.h"

namespace {

using namespace Quillmar::Patch;
using codec_test::Bytes;

// Appends the value lowest byte first whatever the host's byte order, so 0x01020304 becomes 04 03
// 02 01. The builders write their 32-bit fields through it.
void PutU32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}
// Encodes a control number as sign and magnitude, not two's complement: bit 31 is the sign and the
// low bits hold the absolute value, so -4 becomes 0x80000004 and 4 stays 4. The magnitude must fit
// in 31 bits, or it would run into the sign bit.
uint32_t Sm(int64_t value) {
    return value < 0 ? 0x80000000u | uint32_t(-value) : uint32_t(value);
}

// One control step: x diff bytes are added to source bytes, y extra bytes are copied as they are,
// then z moves the source position, backwards when negative. The fields are signed so that tests
// can also write negative x and y, which must be refused.
struct Triple {
    int64_t x, y, z;
};

// BSDIFF40 as the library reads it; the header fields are given raw so tests can spoil them.
Bytes Bsdiff(const std::vector<Triple>& triples, const Bytes& diff, const Bytes& extra,
             uint64_t targetField, std::optional<uint64_t> controlField = {},
             std::optional<uint64_t> diffField = {}) {
    // Each triple takes 12 bytes here, three 32-bit numbers, while the header fields below are 64
    // bits wide.
    Bytes control;
    for (const Triple& t : triples) {
        PutU32(control, Sm(t.x));
        PutU32(control, Sm(t.y));
        PutU32(control, Sm(t.z));
    }
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The three lengths follow the 8-byte magic, which makes the header 32 bytes. An override
    // replaces only the stated length; the block itself keeps its real size, and that mismatch is
    // what the refusal tests need. The extra block has no length field: it is whatever follows the
    // diff block.
    for (uint64_t field : {controlField.value_or(control.size()), diffField.value_or(diff.size()),
                           targetField}) {
        // Low half first, so the two writes together form one little-endian 64-bit field.
        PutU32(out, uint32_t(field));
        PutU32(out, uint32_t(field >> 32));
    }
    Append(out, control);
    Append(out, diff);
    Append(out, extra);
    return out;
}

// The run-length form with every byte a literal, or with the given control bytes.
Bytes Bsd0(const Bytes& data, uint32_t dataOffset) {
    Bytes out;
    // The stated length counts dataOffset as well as the unpacked bytes. Legacy patches pass 24,
    // their header size, and chunked ones pass 0: a 65-byte body is announced as 89 in the first
    // case and as 65 in the second.
    PutU32(out, uint32_t(data.size()) + dataOffset);
    for (size_t at = 0; at < data.size(); at += 128) {
        const size_t count = std::min<size_t>(128, data.size() - at);
        // A set top bit marks a literal, and the low seven bits hold its length minus one. So 128
        // bytes give 0xFF and 65 give 0xC0, and a longer input needs the loop to start another
        // literal.
        out.push_back(uint8_t(0x80 | (count - 1)));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + count));
    }
    return out;
}

// Builds the legacy container: a 24-byte header, then the body. The header carries the CRC and
// size of the source, so the patch fits only that source. The headerSize argument changes just the
// stated field; the body still starts at 24, so a value such as 32 tests the field check alone.
Bytes Legacy(uint8_t flag, const Bytes& source, uint32_t targetSize, const Bytes& body,
             uint8_t version = 4, uint16_t headerSize = 24) {
    Bytes out = {uint8_t(headerSize), uint8_t(headerSize >> 8), version, flag};
    PutU32(out, uint32_t(crc32_z(0, source.data(), source.size())));
    PutU32(out, uint32_t(source.size()));
    PutU32(out, targetSize);
    // The fields above fill 16 bytes; the resize pads the header with 8 zero bytes so that the
    // body lands at offset 24.
    out.resize(24);
    Append(out, body);
    return out;
}

// False values for the size fields of the two chunks. An empty optional means the true size, and
// the chunk's contents stay the same either way.
struct ChunkSizes {
    std::optional<uint32_t> md5;
    std::optional<uint32_t> xfrm;
};

// Builds the chunked container with fixed positions that other tests rely on: the PTCH part at 0
// (16 bytes), the MD5 chunk at 16 (40 bytes), the XFRM chunk at 56, its transform tag at 64 and
// the body at 68.
Bytes Chunked(uint32_t tag, const Bytes& body, const Bytes& source, uint32_t targetSize,
              ChunkSizes sizes = {}) {
    Bytes out;
    PutU32(out, kTagPtch);
    // The size field of PTCH can stay 0 because the walk does not use it to find the next chunk.
    PutU32(out, 0);
    PutU32(out, uint32_t(source.size()));
    PutU32(out, targetSize);
    PutU32(out, kTagMd5);
    // A chunk's size includes its own 8 bytes of tag and size: 8 plus two 16-byte digests is 40.
    PutU32(out, sizes.md5.value_or(40));
    uint8_t md5[16];
    Quillmar::Hash::ComputeMd5(md5, source.data(), source.size());
    out.insert(out.end(), md5, md5 + 16);
    out.resize(out.size() + 16);  // the target's digest: not read when applying
    PutU32(out, kTagXfrm);
    // Counted the same way: 8 bytes of tag and size, 4 for the transform tag, then the body. A
    // 4-byte body gives 16.
    PutU32(out, sizes.xfrm.value_or(uint32_t(12 + body.size())));
    PutU32(out, tag);
    Append(out, body);
    return out;
}

// Returns the head of the file error chain, or null when there is no error state or the chain is
// empty, so callers must check before reading it.
const Quillmar::File::ErrorChainNode* NewestMessage() {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    return state == nullptr ? nullptr : state->head;
}

// ---------------------------------------------------------------- against Debian's bsdiff

namespace fs = std::filesystem;

struct Shape {
    const char* name;
    Bytes old;
    Bytes target;
};

// Makes a related target out of old data: 30 flipped bytes, an insertion a third of the way in and
// a cut of 1500 bytes two thirds in. From 60000 bytes it grows to 63000, loses 42000 to 43499 and
// ends at 61500. The input needs at least 1500 bytes, or the cut would run past the end. Fixed
// seeds make each run produce the same data.
Bytes Edited(Bytes data, uint32_t seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 30; ++i) data[random() % data.size()] ^= 0x5A;
    const Bytes inserted = codec_test::Random(3000, seed + 1);
    data.insert(data.begin() + long(data.size() / 3), inserted.begin(), inserted.end());
    const size_t cut = 2 * data.size() / 3;
    data.erase(data.begin() + long(cut), data.begin() + long(cut + 1500));
    return data;
}

// Each pair stresses a different balance of diff and extra bytes: close relatives, unrelated data,
// a target far longer than its source (2000 to 70000 bytes), one far shorter (50000 to 2000),
// equal files and a single byte.
std::vector<Shape> Shapes() {
    const Bytes random = codec_test::Random(60000, 1);
    const Bytes text = codec_test::Text(40000, 2);
    const Bytes mixed = codec_test::Mixed(50000, 3);
    Bytes grown = text;
    Append(grown, codec_test::Text(30000, 9));
    return {
        {"random data with edits", random, Edited(random, 5)},
        {"text with edits", text, Edited(text, 6)},
        {"unrelated data", codec_test::Random(5000, 7), codec_test::Random(7000, 8)},
        {"growth", Bytes(text.begin(), text.begin() + 2000), grown},
        {"shrink", mixed, Bytes(mixed.begin() + 10000, mixed.begin() + 12000)},
        {"identical", mixed, mixed},
        {"one-byte target", text, {'q'}},
    };
}

// Holds the temporary folder in which the external tools and the test exchange files under the
// fixed names old, new, p, bspatched and out. Each shape overwrites the files of the one before.
// Without both programs installed the test is skipped, not failed.
class AgainstBsdiff : public ::testing::Test {
protected:
    void SetUp() override {
        if (!codec_test::Executable("/usr/bin/bsdiff") ||
            !codec_test::Executable("/usr/bin/bspatch")) {
            GTEST_SKIP() << "needs Debian's bsdiff and bspatch";
        }
        ASSERT_FALSE(folder_.path().empty());
    }

    fs::path Path(const char* name) const { return folder_.path() / name; }

    // Converts the bsdiff patch at Path("p") with the tool; empty when it fails.
    Bytes Convert(const std::vector<std::string>& options) const {
        const fs::path tool = codec_test::SourceRoot() / "tools" / "bsdiff_to_kvt.py";
        std::vector<std::string> args = {"/usr/bin/python3", "-B", tool.string(),
                                          Path("old").string(), Path("p").string(),
                                          Path("out").string()};
        args.insert(args.end(), options.begin(), options.end());
        // The previous output must go first, or a run that wrote nothing could be mistaken for a
        // success with an older form's bytes.
        fs::remove(Path("out"));
        // Failure comes back as an empty patch, so callers must assert that the result is not
        // empty before they use it.
        if (codec_test::RunProgram(args, {}, {}) != 0) return {};
        return codec_test::ReadFile(Path("out"));
    }

    codec_test::TempFolder folder_;
};

// For each shape the system tools make the patch and the reference output. The same patch is then
// converted to the bare form and to four wrapped ones, and the library must rebuild the reference
// from all five.
TEST_F(AgainstBsdiff, EveryFormEqualsBspatch) {
    for (const Shape& shape : Shapes()) {
        SCOPED_TRACE(shape.name);
        codec_test::WriteFile(Path("old"), shape.old);
        codec_test::WriteFile(Path("new"), shape.target);
        ASSERT_EQ(codec_test::RunProgram({"/usr/bin/bsdiff", Path("old"), Path("new"), Path("p")},
                                         {}, {}),
                  0);
        ASSERT_EQ(codec_test::RunProgram({"/usr/bin/bspatch", Path("old"), Path("bspatched"),
                                          Path("p")},
                                         {}, {}),
                  0);
        const Bytes expected = codec_test::ReadFile(Path("bspatched"));
        // Establishes that the reference itself is right, so a later mismatch points at the
        // conversion or the library and not at the external tools.
        ASSERT_EQ(expected, shape.target);

        const Bytes bare = Convert({"--form", "bare"});
        ASSERT_FALSE(bare.empty());
        // Equal contents are not enough: Intact also has to confirm that nothing was written
        // outside the buffer.
        codec_test::Guarded target(expected.size());
        ASSERT_TRUE(ApplyBsdiff(bare.size(), bare.data(), target.data(), target.size(),
                                shape.old.data(), shape.old.size()));
        EXPECT_EQ(target.Prefix(expected.size()), expected);
        EXPECT_TRUE(target.Intact());

        const std::string targetOption = Path("new").string();
        const std::vector<std::vector<std::string>> wrapped = {
            {"--form", "legacy"},
            {"--form", "legacy", "--bsd0"},
            {"--form", "chunked", "--target", targetOption},
            {"--form", "chunked", "--bsd0", "--target", targetOption},
        };
        for (const auto& options : wrapped) {
            SCOPED_TRACE(options[1] + (options.size() > 2 ? " " + options[2] : ""));
            const Bytes patch = Convert(options);
            ASSERT_FALSE(patch.empty());
            std::string reason;
            std::unique_ptr<Patch> object = CreatePatch(patch.data(), patch.size(), &reason);
            ASSERT_NE(object, nullptr) << reason;
            const bool chunked = options[1] == "chunked";
            // Packing must show up as another transform tag, kTagBsd0 in place of kTagBsdp, while
            // the type name depends only on the container.
            const bool packed = std::find(options.begin(), options.end(), "--bsd0") !=
                                options.end();
            EXPECT_STREQ(object->GetTypeName(), chunked ? "v2patch" : "legacy");
            EXPECT_EQ(object->GetTransformType(), packed ? kTagBsd0 : kTagBsdp);
            EXPECT_EQ(object->GetSourceSize(), shape.old.size());
            EXPECT_EQ(object->GetTargetSize(), expected.size());
            EXPECT_TRUE(object->VerifySource(shape.old.data(), shape.old.size(), nullptr));

            codec_test::Guarded out(expected.size());
            ASSERT_TRUE(ApplyPatchBuffer(patch.data(), patch.size(), out.data(), out.size(),
                                         shape.old.data(), shape.old.size()));
            EXPECT_EQ(out.Prefix(expected.size()), expected);
            EXPECT_TRUE(out.Intact());
        }
    }
}

// ---------------------------------------------------------------- by hand

TEST(PatchSource, VerifySourceNamesBothDigests) {
    const Bytes source = {1, 2, 3, 4, 5};
    const Bytes other = {1, 2, 3, 4, 6};
    std::string message;

    const Bytes chunked = Chunked(kTagCopy, {}, source, 5);
    std::unique_ptr<Patch> v2 = CreatePatch(chunked.data(), chunked.size());
    ASSERT_NE(v2, nullptr);
    EXPECT_TRUE(v2->VerifySource(source.data(), source.size(), &message));
    EXPECT_FALSE(v2->VerifySource(other.data(), other.size(), &message));
    // 32 hex digits for a 16-byte digest, plus the terminator.
    char expected[33], actual[33];
    uint8_t digest[16];
    Quillmar::Hash::ComputeMd5(digest, source.data(), source.size());
    Quillmar::String::DigestToHex(expected, digest);
    Quillmar::Hash::ComputeMd5(digest, other.data(), other.size());
    Quillmar::String::DigestToHex(actual, digest);
    EXPECT_EQ(message, std::string("(MD5 mismatch: expected 0x") + expected + ", actual 0x" +
                           actual + ".)");

    const Bytes legacy = Legacy(1, source, 5, source);
    std::unique_ptr<Patch> old = CreatePatch(legacy.data(), legacy.size());
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(old->VerifySource(other.data(), other.size(), &message));
    char text[64];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                  unsigned(crc32_z(0, source.data(), source.size())),
                  unsigned(crc32_z(0, other.data(), other.size())));
    EXPECT_EQ(message, text);
    // Applying does not verify: ApplyPatchBuffer leaves that to the caller, but the legacy
    // container checks its CRC itself.
    Bytes target(5);
    // The other source has the right length and the target buffer the right size, so only the CRC
    // can cause this refusal.
    EXPECT_FALSE(old->Apply(other.data(), other.size(), target.data(), target.size()));
}

TEST(PatchApply, CopiesAndEdgeShapes) {
    const Bytes source = {10, 20, 30};
    const Bytes carried = {7, 8, 9, 11};
    // x = 2 adds source[0..1]; z = -4 puts the old position at -2, so the next 6 bytes see
    // o + i = -2 .. 3, of which only 0 .. 2 lie inside the source.
    const Bytes negativeZ = Bsdiff({{2, 0, -4}, {6, 1, 0}}, {1, 1, 1, 1, 1, 1, 1, 1}, {99}, 9);
    // Worked through: 10+1 and 20+1 give 11, 21. The position is then 0+2-4 = -2, so the next six
    // diff bytes give 1, 1 (before the source), 11, 21, 31 and 1 (past its end). The extra byte 99
    // ends the 9-byte target.
    const Bytes negativeZTarget = {11, 21, 1, 1, 11, 21, 31, 1, 99};
    // Zero runs past the unpacked length are cut: the packed tail asks for 128 zeros where 5
    // remain (the extra block must end at the unpacked end, so an uncut run would fail).
    const Bytes zeroTail = Bsdiff({{0, 8, 0}}, {}, {5, 0, 0, 0, 0, 0, 0, 0}, 8);
    // The full patch is 52 bytes: 32 of header, 12 of control and 8 of extra. Leaving out the last
    // 7 zeros packs 45 bytes as one literal.
    Bytes zeroTailPacked = Bsd0(Bytes(zeroTail.begin(), zeroTail.end() - 7), 0);
    // Restores the stated length from 45 to 52. Both fit in the lowest byte, so the other three
    // stay zero.
    zeroTailPacked[0] = uint8_t(zeroTail.size());
    // A clear top bit marks a zero run, again of the low seven bits plus one: 128 zeros, of which
    // the 7 still due must be used.
    zeroTailPacked.push_back(0x7F);

    struct Case {
        const char* name;
        Bytes patch;
        size_t targetSize;
        Bytes expected;
    };
    // The two COPY forms differ: in a chunk the body (42, 42) is ignored and the source is copied,
    // while the legacy form outputs the bytes it carries. The CPOG case gives a 6-byte buffer to a
    // 4-byte target; its last two bytes must keep the buffer's 0xCD fill, which shows that they
    // were not written.
    const std::vector<Case> cases = {
        {"chunked COPY yields the source", Chunked(kTagCopy, {42, 42}, source, 3), 3, source},
        {"legacy COPY yields the carried bytes", Legacy(1, source, 4, carried), 4, carried},
        {"legacy CPOG yields the carried bytes", Legacy(16, source, 4, carried), 6,
         {7, 8, 9, 11, 0xCD, 0xCD}},
        {"negative z, source bytes outside not added",
         Chunked(kTagBsdp, negativeZ, source, 9), 9, negativeZTarget},
        {"the same packed", Chunked(kTagBsd0, Bsd0(negativeZ, 0), source, 9), 9,
         negativeZTarget},
        {"the same legacy packed", Legacy(4, source, 9, Bsd0(negativeZ, 24)), 9,
         negativeZTarget},
        {"a zero run cut at the unpacked length", Chunked(kTagBsd0, zeroTailPacked, source, 8),
         8, {5, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        codec_test::Guarded target(c.targetSize);
        EXPECT_TRUE(ApplyPatchBuffer(c.patch.data(), c.patch.size(), target.data(), c.targetSize,
                                     source.data(), source.size()));
        EXPECT_EQ(target.Prefix(c.targetSize), c.expected);
        EXPECT_TRUE(target.Intact());
    }
    codec_test::Guarded target(9);
    EXPECT_TRUE(ApplyBsdiff(negativeZ.size(), negativeZ.data(), target.data(), 9, source.data(),
                            source.size()));
    EXPECT_EQ(target.Prefix(9), negativeZTarget);
}

TEST(PatchContainer, RefusedPatchesSayWhy) {
    const Bytes source = {10, 20, 30};
    const Bytes copy = Chunked(kTagCopy, {}, source, 3);
    const Bytes shortLegacy = Legacy(1, source, 3, {});
    Bytes noPtch = copy;
    noPtch[0] = 'Q';
    struct Case {
        const char* name;
        Bytes patch;
        const char* reason;  // a line of CreatePatch's reason
    };
    // The spoiled sizes sit close to the limits of the layout. A two-byte COPY body leaves 14
    // bytes from the XFRM chunk to the end, so a size of 15 is one too many. The copy cut at 40
    // bytes holds only 24 of the MD5 chunk's 40, and the legacy patch of 23 bytes is one short of
    // its header.
    const std::vector<Case> cases = {
        {"MD5_ past the buffer", Chunked(kTagCopy, {}, source, 3, {400, {}}),
         "New style patch - couldn't find MD5 chunk"},
        {"MD5_ below its 40 bytes", Chunked(kTagCopy, {}, source, 3, {16, {}}),
         "New style patch - couldn't find MD5 chunk"},
        {"XFRM past the buffer", Chunked(kTagCopy, {1, 2}, source, 3, {{}, 15}),
         "New style patch - couldn't find transform chunk"},
        {"XFRM below 12", Chunked(kTagCopy, {}, source, 3, {{}, 8}),
         "New style patch - couldn't find transform chunk"},
        {"XFRM size 0 ends the walk", Chunked(kTagCopy, {}, source, 3, {{}, 0}),
         "New style patch - couldn't find transform chunk"},
        {"MD5_ cut off", Bytes(copy.begin(), copy.begin() + 40),
         "New style patch - couldn't find MD5 chunk"},
        {"legacy too short", Bytes(shortLegacy.begin(), shortLegacy.begin() + 23),
         "Failed to read old-style header - too short?"},
        {"legacy header size 32", Legacy(1, source, 3, {}, 4, 32),
         "Old style patch - header size mismatch"},
        {"legacy version 3", Legacy(1, source, 3, {}, 3), "Old style patch - version mismatch"},
        {"legacy flag 8", Legacy(8, source, 3, {}),
         "Old style patch - Invalid flag for transform type"},
        {"legacy flags combined", Legacy(3, source, 3, {}),
         "Old style patch - Invalid flag for transform type"},
        {"neither form", noPtch, "Unknown patch type!"},
        {"text", Bytes({'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 't', 'c', 'h', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.', '.', '.', '.', '.'}),
         "Unknown patch type!"},
        {"empty", {}, "Unknown patch type!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(CreatePatch(c.patch.data(), c.patch.size(), &reason), nullptr);
        // The reason may hold several lines. Putting newlines around both strings makes the search
        // match a whole line, the first and last included, and not a part of a longer message.
        EXPECT_NE(("\n" + reason + "\n").find(std::string("\n") + c.reason + "\n"),
                  std::string::npos)
            << reason;
        Bytes target(8);
        EXPECT_FALSE(ApplyPatchBuffer(c.patch.data(), c.patch.size(), target.data(),
                                      target.size(), source.data(), source.size()));
    }
    // Whatever fails on the legacy side, the verdict is the last line.
    std::string reason;
    const Bytes version3 = Legacy(1, source, 3, {}, 3);
    CreatePatch(version3.data(), version3.size(), &reason);
    EXPECT_EQ(reason, "Old style patch - version mismatch\nUnknown patch type!");
}

TEST(PatchApply, RefusedTransforms) {
    const Bytes source = {10, 20, 30};
    const Bytes diff4 = {1, 1, 1, 1};
    // The valid patch that the cases below vary: source 10, 20, 30 plus 1 each, then the extra 9,
    // gives 11, 21, 31, 9. It is 48 bytes long.
    const Bytes good = Bsdiff({{3, 1, 0}}, {1, 1, 1}, {9}, 4);
    Bytes bomb;
    // Announces almost 4 GiB, while its 64 zero runs can yield at most 8192 bytes. The length has
    // to be refused before it is used to reserve memory.
    PutU32(bomb, 0xFFFFFFF0u);
    bomb.insert(bomb.end(), 64, 0x7F);
    Bytes ratioBomb;  // within the target's bound, but more than its control bytes can give
    // Four control bytes yield at most 4 * 128 = 512 bytes, fewer than the 1000 announced. The
    // case uses a 400-byte target so that the limit derived from the target size does not refuse
    // it first.
    PutU32(ratioBomb, 1000);
    ratioBomb.insert(ratioBomb.end(), 4, 0x7F);
    Bytes underflow = Bsd0(good, 0);
    // A legacy length includes the 24-byte header, so 10 would make the unpacked size negative, or
    // huge once it wraps in unsigned arithmetic.
    underflow[0] = 10;
    underflow[1] = underflow[2] = underflow[3] = 0;
    Bytes truncatedLiteral = Bsd0(good, 0);
    // The control byte still promises 48 literal bytes, but only 47 follow.
    truncatedLiteral.pop_back();

    struct Case {
        const char* name;
        Bytes patch;
        size_t targetSize;
        bool error1006;
    };
    // In the cases with a negative x or y the steps still add up to 4, so a check of the final
    // length alone would let them through. An empty patch marks the sanity row, which shows that
    // the base patch does apply and that the refusals come from the change made to it.
    const std::vector<Case> cases = {
        {"sanity: the good patch applies", {}, 4, false},
        {"negative x", Chunked(kTagBsdp, Bsdiff({{-2, 4, 0}, {2, 0, 0}}, diff4, {9, 9, 9, 9}, 4),
                               source, 4), 4, false},
        {"negative y", Chunked(kTagBsdp, Bsdiff({{4, -2, 0}, {0, 2, 0}}, diff4, {9, 9}, 4),
                               source, 4), 4, false},
        {"x past the target", Chunked(kTagBsdp, Bsdiff({{5, 0, 0}}, {1, 1, 1, 1, 1}, {}, 4),
                                      source, 4), 4, false},
        {"y past the target", Chunked(kTagBsdp, Bsdiff({{3, 2, 0}}, {1, 1, 1}, {9, 9}, 4),
                                      source, 4), 4, false},
        {"control block overrun", Chunked(kTagBsdp, Bsdiff({{2, 0, 0}}, {1, 1}, {}, 4), source,
                                          4), 4, false},
        {"diff block short", Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1}, {9, 9}, 4), source, 4),
         4, false},
        {"extra block short", Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1}, {}, 4), source, 4),
         4, false},
        {"extra bytes left over", Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1}, {9, 9}, 4),
                                          source, 4), 4, false},
        {"control left over", Chunked(kTagBsdp, Bsdiff({{3, 1, 0}, {0, 0, 0}}, {1, 1, 1}, {9}, 4),
                                      source, 4), 4, false},
        {"target field other than the target", Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1},
                                                                        {9}, 5), source, 4),
         4, false},
        {"target field with the sign bit",
         Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1}, {9}, 0x80000004u), source, 4), 4,
         false},
        {"target field beyond 32 bits", Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1}, {9},
                                                                 (uint64_t(1) << 32) + 4),
                                                source, 4), 4, false},
        {"control length past the patch",
         Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1}, {9}, 4, 1000), source, 4), 4, false},
        {"negative diff length",
         Chunked(kTagBsdp, Bsdiff({{3, 1, 0}}, {1, 1, 1}, {9}, 4, {}, 0x80000003u), source, 4), 4,
         false},
        {"not BSDIFF40", Chunked(kTagBsdp, Bytes(40, 'B'), source, 4), 4, false},
        {"BSDP under 32 bytes", Chunked(kTagBsdp, Bytes(good.begin(), good.begin() + 31), source,
                                        4), 4, false},
        {"BSD0 bomb", Chunked(kTagBsd0, bomb, source, 4), 4, false},
        {"BSD0 beyond its control bytes", Chunked(kTagBsd0, ratioBomb, source, 400), 400, false},
        {"BSD0 literal cut off", Chunked(kTagBsd0, truncatedLiteral, source, 4), 4, false},
        {"BSD0 without its length", Chunked(kTagBsd0, {1, 2}, source, 4), 4, false},
        {"legacy BSD0 length under 24", Legacy(4, source, 4, underflow), 4, false},
        {"legacy BSD0 bomb", Legacy(4, source, 4, bomb), 4, false},
        {"legacy BSDP under 32 bytes", Legacy(2, source, 4, Bytes(good.begin(), good.begin() + 7)),
         4, false},
        {"legacy BSD0 under 32 bytes", Legacy(4, source, 4, {28, 0, 0, 0, 0x83, 1, 2}), 4, false},
        {"legacy source of another size", Legacy(2, {10, 20}, 4, good), 4, false},
        {"legacy target buffer too small", Legacy(2, source, 4, good), 3, false},
        {"legacy COPY longer than the target", Legacy(1, source, 2, {1, 2, 3}), 2, false},
        {"legacy COUP", Legacy(32, source, 3, {}), 3, false},
        {"chunked COUP", Chunked(kTagCoup, {}, source, 3), 3, false},
        {"chunked COPY to another size", Chunked(kTagCopy, {}, source, 4), 4, true},
        {"legacy-only CPOG in a chunk", Chunked(kTagCpog, {1, 2, 3}, source, 3), 3, true},
        {"unknown tag", Chunked(Quillmar::Patch::MakeTag("ABCD"), good, source, 4), 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes patch = c.patch.empty() ? Chunked(kTagBsdp, good, source, 4) : c.patch;
        const bool sane = c.patch.empty();
        // The chain and the last error keep their values between calls; without clearing both, an
        // error from an earlier case would be taken for this one's.
        Quillmar::File::ClearFileErrors();
        Quillmar::Kelvat::ZFileLastError.store(0);
        codec_test::Guarded target(c.targetSize);
        EXPECT_EQ(ApplyPatchBuffer(patch.data(), patch.size(), target.data(), c.targetSize,
                                   source.data(), source.size()),
                  sane);
        EXPECT_TRUE(target.Intact());
        const Quillmar::File::ErrorChainNode* message = NewestMessage();
        // Damaged BSDP and BSD0 data, legacy failures and COUP fail with no message. Just a
        // chunked COPY of the wrong size and a tag that a chunk does not support report error
        // 1006.
        if (c.error1006) {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->code, 1006);
            EXPECT_EQ(message->source, Quillmar::File::kSourceArchive);
            EXPECT_EQ(Quillmar::Kelvat::ZFileLastError.load(), 1006u);
            // rfind with position 0 can match only at the start, so this tests for a prefix; the
            // numbers after it vary by case.
            EXPECT_EQ(std::string(message->raw).rfind(
                          "Quillmar::Patch::ApplyTransform - apply patch error ", 0),
                      0u)
                << message->raw;
        } else {
            // gtest evaluates the streamed text only if the comparison fails, so message is not
            // read while it is null.
            EXPECT_EQ(message, nullptr) << message->raw;
        }
    }
}

// COPY needs equal source and target sizes, so 3 against 5 fails. The message then lists the tag,
// the body length 2, the target size 5 and the source size 3, in that order.
TEST(PatchApply, TransformErrorNamesTagAndSizes) {
    const Bytes source = {10, 20, 30};
    const Bytes patch = Chunked(kTagCopy, {1, 2}, source, 5);
    Quillmar::File::ClearFileErrors();
    Bytes target(5);
    EXPECT_FALSE(ApplyPatchBuffer(patch.data(), patch.size(), target.data(), target.size(),
                                  source.data(), source.size()));
    ASSERT_NE(NewestMessage(), nullptr);
    EXPECT_EQ(std::string(NewestMessage()->raw),
              "Quillmar::Patch::ApplyTransform - apply patch error " +
                  std::to_string(kTagCopy) + " 2 5 3");
}

TEST(PatchChunks, WalkAndInfo) {
    const Bytes source = {10, 20, 30};
    const Bytes patch = Chunked(kTagBsdp, {1, 2, 3, 4}, source, 77);
    size_t offset = 0;
    uint32_t size = 0;
    ASSERT_TRUE(FindPatchChunk(patch.data(), patch.size(), kTagXfrm, &offset, &size));
    // 16 bytes of PTCH and 40 of MD5 come before the chunk; its size 16 is 12 plus the 4-byte
    // body.
    EXPECT_EQ(offset, 56u);
    EXPECT_EQ(size, 16u);
    // "PTCH" advances 16 whatever its size field says.
    Bytes odd = patch;
    // Spoils the low byte of the PTCH size field; the MD5 chunk must still be found at 16.
    odd[4] = 0xFF;
    ASSERT_TRUE(FindPatchChunk(odd.data(), odd.size(), kTagMd5, &offset, &size));
    EXPECT_EQ(offset, 16u);
    EXPECT_FALSE(FindPatchChunk(patch.data(), patch.size(), MakeTag("NONE"), &offset, &size));

    ChunkedPatchInfo info;
    ASSERT_TRUE(ReadChunkedPatchInfo(patch.data(), patch.size(), &info));
    EXPECT_EQ(info.sourceSize, 3u);
    EXPECT_EQ(info.targetSize, 77u);
    // The source digest comes first in the MD5 chunk, after its 8 bytes of tag and size: 16 + 8 =
    // 24.
    EXPECT_EQ(std::memcmp(info.sourceMd5, patch.data() + 24, 16), 0);
    EXPECT_EQ(info.transform, kTagBsdp);
    EXPECT_EQ(info.transformOffset, 68u);
    EXPECT_EQ(info.transformLength, 4u);
    std::unique_ptr<Patch> object = CreatePatch(patch.data(), patch.size());
    ASSERT_NE(object, nullptr);
    size_t length = 0;
    // The returned pointer lies inside the caller's buffer, not in a copy, so the patch bytes must
    // stay alive and in place for as long as the object is used.
    EXPECT_EQ(object->GetTransformData(&length), patch.data() + 68);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(object->GetDataOffset(), 68u);

    const Bytes legacy = Legacy(2, source, 9, {1, 2, 3});
    std::string reason;
    EXPECT_FALSE(ReadChunkedPatchInfo(legacy.data(), legacy.size(), &info, &reason));
    object = CreatePatch(legacy.data(), legacy.size());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetDataOffset(), 24u);
    EXPECT_EQ(object->GetTransformData(&length), legacy.data() + 24);
    // A legacy patch has no field for the body length; it is the rest of the buffer, 27 - 24 = 3.
    EXPECT_EQ(length, 3u);
}

}  // namespace
