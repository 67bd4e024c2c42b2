#include "base/string/Hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace Quillmar::String;

TEST(Hex, DigestToHexWritesUpperCaseAndRoundTrips) {
    const uint8_t digest[16] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                                0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x10};
    char hex[33];
    std::memset(hex, 'x', sizeof hex);
    ASSERT_TRUE(DigestToHex(hex, digest));
    EXPECT_STREQ(hex, "000123456789ABCDEFFEDCBA98765410");

    uint8_t back[16] = {};
    ASSERT_TRUE(DigestFromHex(back, hex));
    EXPECT_EQ(0, std::memcmp(back, digest, 16));

    // Lower case reads the same.
    uint8_t lower[16] = {};
    ASSERT_TRUE(DigestFromHex(lower, "000123456789abcdeffedcba98765410"));
    EXPECT_EQ(0, std::memcmp(lower, digest, 16));
}

TEST(Hex, NonHexCharactersAmongThe32CountAsZero) {
    // Each pair sits beside a digit range: ':' '@' '`' 'g' 'G' and a byte above ASCII.
    const char* hex = "G1zZ FF/:@`g9:@Afg\xE9" /* not \xE9a */ "a001122334455";
    ASSERT_EQ(strlen(hex), 32u);
    const uint8_t expected[16] = {0x01, 0x00, 0x0F, 0xF0, 0x00, 0x00, 0x90, 0x0A,
                                  0xF0, 0x0A, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint8_t out[16] = {};
    ASSERT_TRUE(DigestFromHex(out, hex));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << "byte " << i;
}

// Each text is copied into a heap block that ends at its NUL, so reading further is an ASan
// error; a failure must leave the output as it was.
TEST(Hex, DigestFromHexFailsUnlessExactly32Characters) {
    const std::string digits = "00112233445566778899AABBCCDDEEFF";
    for (const std::string& text : {digits.substr(0, 31), digits + "0", std::string(),
                                    digits.substr(0, 5) + '\0' + digits.substr(6)}) {
        auto block = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(block.get(), text.data(), text.size());
        block[text.size()] = '\0';
        uint8_t out[16];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_FALSE(DigestFromHex(out, block.get())) << '"' << text.c_str() << '"';
        for (uint8_t b : out) ASSERT_EQ(b, 0xAA) << '"' << text.c_str() << '"';
    }

    uint8_t out[16];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(DigestFromHex(out, nullptr));
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_FALSE(DigestFromHex(nullptr, digits.c_str()));
    EXPECT_FALSE(DigestToHex(nullptr, out));
}

}  // namespace
