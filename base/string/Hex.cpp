#include "base/string/Hex.h"

namespace Quillmar::String {
namespace {

// Stored digests are read leniently: a stray character decodes as 0 rather than rejecting
// the digest. Only the length is strict.
uint8_t DigitValue(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return 0;
}

}  // namespace

bool DigestToHex(char out[33], const uint8_t digest[16]) {
    if (out == nullptr || digest == nullptr) return false;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[32] = '\0';
    return true;
}

bool DigestFromHex(uint8_t out[16], const char* hex) {
    if (out == nullptr || hex == nullptr) return false;
    // Checked before decoding so that a failure leaves out as it was; never reads past
    // the NUL.
    for (int i = 0; i < 32; ++i) {
        if (hex[i] == '\0') return false;
    }
    if (hex[32] != '\0') return false;
    for (int i = 0; i < 16; ++i) {
        out[i] = uint8_t(DigitValue(hex[2 * i]) << 4 | DigitValue(hex[2 * i + 1]));
    }
    return true;
}

}  // namespace Quillmar::String
