#pragma once
// For tests and benchmarks that need patch files: a chunked patch made without bsdiff.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/hash/Md5.h"

namespace System_Kelvat::test {

// A chunked BSDIFF40 patch from source to target, shaped like bsdiff's for a file with edits in
// place: one control triple whose differences cover the common length (so the source is used)
// and whose extra bytes are the rest of the target. claimedSource, when given, is what the
// "MD5_" chunk names as the source instead.
inline std::vector<uint8_t> MakeChunkedPatch(const std::vector<uint8_t>& source,
                                             const std::vector<uint8_t>& target,
                                             const std::vector<uint8_t>* claimedSource = nullptr) {
    using Bytes = std::vector<uint8_t>;
    auto put32 = [](Bytes& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put64 = [&](Bytes& out, uint64_t v) {
        put32(out, static_cast<uint32_t>(v));
        put32(out, static_cast<uint32_t>(v >> 32));
    };
    auto putMd5 = [](Bytes& out, const Bytes& data) {
        uint8_t digest[16];
        Quillmar::Hash::ComputeMd5(digest, data.data(), data.size());
        out.insert(out.end(), digest, digest + 16);
    };
    const size_t common = std::min(source.size(), target.size());
    Bytes bsdiff{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    put64(bsdiff, 12);
    put64(bsdiff, common);
    put64(bsdiff, target.size());
    put32(bsdiff, static_cast<uint32_t>(common));
    put32(bsdiff, static_cast<uint32_t>(target.size() - common));
    put32(bsdiff, 0);
    for (size_t i = 0; i < common; ++i)
        bsdiff.push_back(static_cast<uint8_t>(target[i] - source[i]));
    bsdiff.insert(bsdiff.end(), target.begin() + static_cast<std::ptrdiff_t>(common), target.end());

    Bytes patch{'P', 'T', 'C', 'H'};
    put32(patch, static_cast<uint32_t>(16 + 40 + 12 + bsdiff.size()));
    put32(patch, static_cast<uint32_t>(source.size()));
    put32(patch, static_cast<uint32_t>(target.size()));
    patch.insert(patch.end(), {'M', 'D', '5', '_'});
    put32(patch, 40);
    putMd5(patch, claimedSource != nullptr ? *claimedSource : source);
    putMd5(patch, target);
    patch.insert(patch.end(), {'X', 'F', 'R', 'M'});
    put32(patch, static_cast<uint32_t>(12 + bsdiff.size()));
    patch.insert(patch.end(), {'B', 'S', 'D', 'P'});
    patch.insert(patch.end(), bsdiff.begin(), bsdiff.end());
    return patch;
}

}  // namespace System_Kelvat::test
