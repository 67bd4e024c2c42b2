// Decompress over any block and expected length: it never writes past the destination, it
// reports no more than it was given room for, decoding in place gives what decoding apart
// gives, and a stored block comes back as it was. The raw implode and sparse decoders keep
// the same bounds. The block's bytes, compressed with a list the input picks, come back whole.
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "archive/compression/Implode.h"
#include "archive/compression/Sparse.h"
#include "archive/compression/ZComp.h"
#include "base/file/FileError.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace System_ZComp;

constexpr uint32_t kMaxExpected = 1u << 17;

const uint16_t kLists[][3] = {{0x02, 0, 0},     {0x10, 0, 0},    {0x12, 0, 0},
                              {0x20, 0, 0},     {0x22, 0, 0},    {0x30, 0, 0},
                              {0x02, 0x10, 0x12}, {0x0102, 0x20, 0x08}};

// A heap block of exactly size bytes, so that a write past it is seen.
std::unique_ptr<uint8_t[]> Exactly(size_t size) {
    return std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint32_t expected = input.Dword() % kMaxExpected;
    const uint8_t choice = input.Byte();
    const std::string_view rest = input.Rest();
    const auto* block = reinterpret_cast<const uint8_t*>(rest.data());
    const auto blockLength = uint32_t(rest.size());

    // Apart.
    auto apart = Exactly(expected);
    uint32_t apartLength = expected;
    const bool apartOk = Decompress(apart.get(), &apartLength, block, blockLength);
    if (apartOk) {
        FUZZ_CHECK(apartLength <= expected);
        if (blockLength == expected) FUZZ_CHECK(std::memcmp(apart.get(), block, expected) == 0);
    } else {
        FUZZ_CHECK(apartLength == expected);
    }

    // In place, in a buffer as large as the larger of the two.
    const size_t room = expected > blockLength ? expected : blockLength;
    auto inPlace = Exactly(room);
    if (blockLength > 0) std::memcpy(inPlace.get(), block, blockLength);
    uint32_t inPlaceLength = expected;
    const bool inPlaceOk = Decompress(inPlace.get(), &inPlaceLength, inPlace.get(), blockLength);
    FUZZ_CHECK(inPlaceOk == apartOk);
    if (apartOk) {
        FUZZ_CHECK(inPlaceLength == apartLength);
        FUZZ_CHECK(std::memcmp(inPlace.get(), apart.get(), apartLength) == 0);
    }

    // The raw decoders, as the archive's other compression kinds reach them.
    auto raw = Exactly(expected);
    size_t produced = 0;
    const ExplodeResult exploded = Explode(raw.get(), expected, block, blockLength, &produced);
    FUZZ_CHECK(produced <= expected);
    FUZZ_CHECK(exploded >= kExplodeDistanceTooFar && exploded <= kExplodeOutOfInput);
    size_t sparseLength = 0;
    if (SparseDecompress(raw.get(), expected, &sparseLength, block, blockLength)) {
        FUZZ_CHECK(sparseLength <= expected);
    }

    // A round trip of the block's bytes as data.
    if (blockLength > 0 && blockLength <= kMaxExpected) {
        const uint16_t* list = kLists[choice % std::size(kLists)];
        const uint32_t count = list[1] == 0 ? 1 : 3;
        auto packed = Exactly(blockLength);
        uint32_t packedLength = blockLength, needs = 2;
        FUZZ_CHECK(Compress(packed.get(), &packedLength, &needs, block, blockLength, count, list));
        FUZZ_CHECK(packedLength <= blockLength && needs <= 1);
        auto unpacked = Exactly(blockLength);
        uint32_t unpackedLength = blockLength;
        FUZZ_CHECK(Decompress(unpacked.get(), &unpackedLength, packed.get(), packedLength));
        FUZZ_CHECK(unpackedLength == blockLength);
        FUZZ_CHECK(std::memcmp(unpacked.get(), block, blockLength) == 0);
    }
    Quillmar::File::ClearFileErrors();
    return 0;
}
