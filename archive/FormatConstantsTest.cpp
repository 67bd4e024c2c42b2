#include "archive/FormatConstants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;

std::string Md5Hex(const void* data, size_t length) {
    uint8_t digest[16];
    Quillmar::Hash::ComputeMd5(digest, data, length);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string WordsLittleEndian(const uint32_t* words, size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(words[i] >> shift);
    }
    return bytes;
}

uint32_t RecipeWord(const std::string& text) {
    uint8_t digest[16];
    Quillmar::Hash::ComputeMd5(digest, text.data(), text.size());
    return digest[0] | digest[1] << 8 | digest[2] << 16 | static_cast<uint32_t>(digest[3]) << 24;
}

// A change to any of these makes every archive written before it unreadable.
TEST(FormatConstants, SectionsKeepTheirPinnedDigests) {
    const char* const kSections[5] = {
        "772d33f22cb88e56e176633986e4f92a", "2bd145880c4b3b83762416cac42c980b",
        "31916dd506536541a2a24b504ad791ce", "9ebc8d148d4dd5a4ec0463f70e4908c7",
        "db903bf6240c8061e21bbecb99b4a300"};
    for (int s = 0; s < 5; ++s) {
        const std::string bytes = WordsLittleEndian(kCipherTable[s], 256);
        EXPECT_EQ(Md5Hex(bytes.data(), bytes.size()), kSections[s]) << "cipher section " << s;
    }
    EXPECT_EQ(Md5Hex(kCaseTable, sizeof(kCaseTable)), "d007a97eb56d7adcdef199ede81b9894");

    const uint32_t scalars[] = {kNameHashSeed1,     kNameHashSeed2,     kNameHashMultiplier,
                                kNameHashIncrement, kCipherSeed,        kCipherMultiplier,
                                kCipherIncrement,   kCipherKeyRotation, kCipherKeySubtrahend,
                                kHashTableKey,      kBlockTableKey};
    const std::string bytes = WordsLittleEndian(scalars, std::size(scalars));
    EXPECT_EQ(Md5Hex(bytes.data(), bytes.size()), "ed70ef12a9f25bacff3b6ed0d87919eb");
}

// The header states the recipe; the literals must be what it gives, computed here without the
// generator.
TEST(FormatConstants, LiteralsFollowTheStatedRecipe) {
    const std::string prefix = "Kelvat format constant: ";
    for (int s = 0; s < 5; ++s) {
        for (int i = 0; i < 256; ++i) {
            const std::string text =
                prefix + "cipher section " + std::to_string(s) + " word " + std::to_string(i);
            ASSERT_EQ(kCipherTable[s][i], RecipeWord(text)) << text;
        }
    }
    for (int b = 0; b < 256; ++b) {
        int expected = b;
        if (b >= 'a' && b <= 'z') expected = b - 'a' + 'A';
        if (b == '/') expected = '\\';
        ASSERT_EQ(kCaseTable[b], expected) << b;
    }
    struct Scalar {
        const char* name;
        uint32_t value;
        char fixup;
    };
    for (const Scalar& c : {Scalar{"kNameHashSeed1", kNameHashSeed1, 0},
                            {"kNameHashSeed2", kNameHashSeed2, 0},
                            {"kNameHashMultiplier", kNameHashMultiplier, 'o'},
                            {"kNameHashIncrement", kNameHashIncrement, 0},
                            {"kCipherSeed", kCipherSeed, 0},
                            {"kCipherMultiplier", kCipherMultiplier, 'o'},
                            {"kCipherIncrement", kCipherIncrement, 0},
                            {"kCipherKeyRotation", kCipherKeyRotation, 'r'},
                            {"kCipherKeySubtrahend", kCipherKeySubtrahend, 0},
                            {"kHashTableKey", kHashTableKey, 0},
                            {"kBlockTableKey", kBlockTableKey, 0}}) {
        uint32_t word = RecipeWord(prefix + c.name);
        if (c.fixup == 'o') word |= 1;
        if (c.fixup == 'r') word = 1 + word % 31;
        EXPECT_EQ(c.value, word) << c.name;
    }
    // A rotation of 0 or 32 would leave the key fixed or shift by the full width.
    EXPECT_GE(kCipherKeyRotation, 1u);
    EXPECT_LE(kCipherKeyRotation, 31u);
}

// The generator and the header must agree byte for byte on the generated block.
TEST(FormatConstants, GeneratorPrintsTheCommittedBlock) {
    const char* sourceDir = std::getenv("VASTMOOR_SOURCE_DIR");
    if (sourceDir == nullptr) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
    const std::filesystem::path root(sourceDir);
    const auto generated = vemo::log::test::RunProgram(
        {"/usr/bin/python3", (root / "tools/make_format_constants.py").string()});
    ASSERT_TRUE(generated.has_value()) << "/usr/bin/python3 must run the generator";

    std::ifstream in(root / "archive/FormatConstants.h");
    const std::string header((std::istreambuf_iterator<char>(in)), {});
    const std::string begin =
        "// ---- generated by tools/make_format_constants.py: do not edit ----\n";
    const std::string end = "// ---- end of generated block ----\n";
    const size_t from = header.find(begin);
    const size_t to = header.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(header.substr(from + begin.size(), to - from - begin.size()), *generated);
}

TEST(FormatConstants, MagicsReadAsTheirBytes) {
    struct Case {
        uint32_t magic;
        const char* bytes;
    };
    for (const Case& c : {Case{kArchiveMagic, "KVT\x1A"},
                          {kUserDataMagic, "KVT\x1B"},
                          {kHetMagic, "HET\x1A"},
                          {kBetMagic, "BET\x1A"}}) {
        uint8_t stored[4];
        for (int i = 0; i < 4; ++i) stored[i] = static_cast<uint8_t>(c.magic >> (8 * i));
        EXPECT_EQ(std::memcmp(stored, c.bytes, 4), 0) << c.bytes;
    }
}

// Pinned outputs of the hash and the cipher, so that a change to the functions (an order of
// updates, a rotation direction) is caught as surely as a change to the tables.
TEST(FormatConstants, NameHashIsPinnedAndFoldsCaseAndSeparators) {
    struct Case {
        const char* name;
        uint32_t hashes[4];
    };
    for (const Case& c : {Case{"(listfile)", {0x2fa4fa7a, 0xdc009e47, 0x76e4eea3, 0x240b498e}},
                          {"Launcher.db", {0xe799d11a, 0x92c43fde, 0x6f3c92a8, 0x968e27f8}},
                          {"", {kNameHashSeed1, kNameHashSeed1, kNameHashSeed1, kNameHashSeed1}}}) {
        for (uint32_t type = 0; type < 4; ++type) {
            EXPECT_EQ(KvtHashName(c.name, type), c.hashes[type]) << c.name << " type " << type;
        }
    }
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(KvtHashName("data/Sub/file.txt", type), KvtHashName("DATA\\sub\\FILE.TXT", type));
        EXPECT_NE(KvtHashName("data/file", type), KvtHashName("datafile/", type));
    }
    // The types must not collapse into one another.
    EXPECT_NE(KvtHashName("Setup.db", kHashTypeNameA), KvtHashName("Setup.db", kHashTypeNameB));
}

TEST(FormatConstants, CipherIsPinnedAndDeciphersWhatItEnciphers) {
    struct Case {
        uint32_t key;
        std::vector<uint32_t> plain, stored;
    };
    for (const Case& c : {Case{kHashTableKey,
                               {0, 1, 2, 3, 0xFFFFFFFF},
                               {0xc947c97d, 0xd223338a, 0xeb9a5f8e, 0x0f2b9a42, 0xde8327fb}},
                          Case{kBlockTableKey,
                               {0, 0, 0, 0x80000000},
                               {0x50032613, 0xfe1272f5, 0x6d18e4b2, 0x398b5ea6}}}) {
        KvtCipherState encipher(c.key);
        KvtCipherState decipher(c.key);
        for (size_t i = 0; i < c.plain.size(); ++i) {
            const uint32_t stored = encipher.Encipher(c.plain[i]);
            EXPECT_EQ(stored, c.stored[i]) << "word " << i;
            EXPECT_EQ(decipher.Decipher(stored), c.plain[i]) << "word " << i;
        }
    }
    // Equal plain words must not give equal stored words, or a table of free entries would show
    // through.
    KvtCipherState state(kHashTableKey);
    const uint32_t first = state.Encipher(0xFFFFFFFF);
    EXPECT_NE(state.Encipher(0xFFFFFFFF), first);
}

}  // namespace
