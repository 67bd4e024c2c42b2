#pragma once
// What the writer's tests compare files by, and the compressible text they write.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/hash/Md5.h"

namespace writer_test {

inline std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    Quillmar::Hash::ComputeMd5(digest, data.data(), data.size());
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Text that compresses, with enough variety that every sector differs.
inline std::string Text(size_t size, int seed) {
    std::string out;
    for (int line = 0; out.size() < size; ++line) {
        out += "line " + std::to_string(line * 7 + seed) + " of a file that compresses well\n";
    }
    out.resize(size);
    return out;
}

}  // namespace writer_test
