// The digest check over any answer body: it never reads outside the text, and what it accepts
// is exactly the pieces it returns, each followed by its digest.
#include <cstring>
#include <string>

#include "base/hash/Md5.h"
#include "base/string/Hex.h"
#include "base/string/String.h"
#include "streaming/Transport.h"
#include "tests/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Quillmar;
    if (size < 1) return 0;
    // The first byte picks a small piece size, so that inputs hold several pieces.
    const int32_t md5size = data[0] == 0 ? -1 : data[0];
    const std::string original(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text = original;
    if (!Streaming::Transport::VerifyMd5Pieces(text, md5size)) return 0;
    FUZZ_CHECK(md5size > 0 && !text.empty());
    std::string again;
    for (size_t at = 0; at < text.size(); at += static_cast<size_t>(md5size)) {
        const std::string piece = text.substr(at, static_cast<size_t>(md5size));
        uint8_t digest[16];
        Hash::ComputeMd5(digest, piece.data(), piece.size());
        char hex[33];
        String::DigestToHex(hex, digest);
        again += piece + hex;
    }
    FUZZ_CHECK(again.size() == original.size());
    for (size_t i = 0; i < again.size(); ++i) {
        FUZZ_CHECK(String::AsciiToLower(again[i]) == String::AsciiToLower(original[i]));
    }
    return 0;
}
