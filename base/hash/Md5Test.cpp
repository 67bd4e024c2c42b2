/*
 * Checks MD5 against known digests and against the system's md5sum, for input given whole and in
 * pieces. Digests are compared as lowercase hex, the form md5sum prints. The random data comes
 * from generators with fixed seeds, so sizes and contents repeat from run to run. The md5sum
 * comparisons need that command on the PATH and a writable /tmp.
 */
#include "base/hash/Md5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Quillmar::Hash;
using Bytes = std::vector<uint8_t>;

std::string LowerHex(const uint8_t digest[16]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // High half first: the byte 0xd4 becomes "d4".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

std::string Md5Of(const void* data, size_t length) {
    uint8_t digest[16];
    ComputeMd5(digest, data, length);
    return LowerHex(digest);
}

std::string Md5Of(const Bytes& bytes) {
    return Md5Of(bytes.data(), bytes.size());
}

// Feeds bytes to one context in pieces that end at the given offsets (ascending).
std::string Md5InPieces(const Bytes& bytes, const std::vector<size_t>& cuts) {
    Md5Context context;
    Md5Init(context);
    size_t start = 0;
    for (size_t cut : cuts) {
        // Equal neighbouring cuts give an update of length 0. A cut below the one before it would
        // make the unsigned difference wrap to a huge length.
        Md5Update(context, bytes.data() + start, cut - start);
        start = cut;
    }
    // The rest after the last cut, or the whole input when there are no cuts.
    Md5Update(context, bytes.data() + start, bytes.size() - start);
    uint8_t digest[16];
    Md5Final(context, digest);
    return LowerHex(digest);
}

// The generator is taken by reference, so each call continues the sequence. Adding a draw anywhere
// changes the data of the calls after it.
Bytes RandomBytes(std::mt19937& rng, size_t size) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

// The digests coreutils' md5sum prints for the buffers, in order: each buffer goes to a file
// in a fresh private folder, and one md5sum run reads them all.
std::vector<std::string> Md5sumDigests(const std::vector<Bytes>& buffers) {
    // mkdtemp replaces the X's in place, so this must be a writable array, and folder points into
    // it.
    char folderTemplate[] = "/tmp/md5test-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (folder == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    // The command holds only the mkdtemp folder and our own file names: nothing to quote.
    std::string command = "md5sum --";
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::string path = std::string(folder) + "/buffer" + std::to_string(i);
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before md5sum starts.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(buffers[i].data()),
                   std::streamsize(buffers[i].size()));
        command += " " + path;
    }

    std::vector<std::string> digests;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // An output line is the 32 hex digits followed by the file name; only the digits are kept.
        char line[4096];
        while (fgets(line, sizeof line, pipe) != nullptr) digests.emplace_back(line, 32);
        // pclose waits for md5sum and returns its status, which is non-zero if a file could not be
        // read. The folder may be removed only after that.
        EXPECT_EQ(pclose(pipe), 0) << command;
    } else {
        ADD_FAILURE() << "popen failed: " << command;
    }
    std::filesystem::remove_all(folder);
    EXPECT_EQ(digests.size(), buffers.size());
    return digests;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    for (const Case& c : {
             // The longer texts reach the block limits: 62 characters leave no room for the
             // length, so padding needs a second block, and 80 fill one block and leave 16 bytes.
             Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
             {"a", "0cc175b9c0f1b6a831c399e269772661"},
             {"abc", "900150983cd24fb0d6963f7d28e17f72"},
             {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
             {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
             {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
              "d174ab98d277d9f5a5611c2c9f419d9f"},
             {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
              "0",
              "57edf4a22be3c955ac49da2e2107b67a"},
         }) {
        EXPECT_EQ(Md5Of(c.text, strlen(c.text)), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, EmptyUpdateWithNullDataChangesNothing) {
    Md5Context context;
    Md5Init(context);
    // Two bytes are left in the buffer so that the empty update meets a block in progress. The
    // result must be the digest of "abc".
    Md5Update(context, "ab", 2);
    Md5Update(context, nullptr, 0);
    Md5Update(context, "c", 1);
    uint8_t digest[16];
    Md5Final(context, digest);
    EXPECT_EQ(LowerHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// The transform alone, on the one padded block of the empty message, is the whole digest.
TEST(Md5, TransformIsTheCompressionFunction) {
    // The empty message pads to 0x80, 55 zeros and a bit count of zero in 8 bytes, so the zero
    // fill completes the block.
    uint8_t block[64] = {0x80};
    Md5Context context;
    Md5Init(context);
    Md5Transform(context, block);
    uint8_t digest[16];
    // Takes the lowest byte of each word first, as Md5Final does: i = 5 reads bits 8 to 15 of
    // state[1].
    for (int i = 0; i < 16; ++i) digest[i] = uint8_t(context.state[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(LowerHex(digest), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(context.count[0], 0u);
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    // Zeroed because the test sets the count by hand: the update finds 63 bytes supposedly
    // buffered and hashes them, though nothing wrote them.
    Md5Context context{};
    Md5Init(context);
    context.count[0] = 0xFFFFFFF8u;  // 2^29 - 1 bytes seen, the last block one byte short
    // One byte adds 8 bits: 0xFFFFFFF8 + 8 is 2^32, so the low word becomes 0 and the high word 1.
    Md5Update(context, "x", 1);
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, MatchesMd5sumOnRandomBuffers) {
    // Many sizes sit on both sides of a limit: 55 is the longest tail whose padding still fits its
    // own block, 56 the first that spills over, and 119 and 120 repeat this one block later.
    std::mt19937 rng(1321);
    std::vector<size_t> sizes = {0,   1,   3,   55,  56,   57,   63,   64,    65,     119,
                                 120, 127, 128, 129, 1000, 4095, 4096, 65537, 1 << 20};
    for (int i = 0; i < 8; ++i) sizes.push_back(rng() % (1 << 20));

    std::vector<Bytes> buffers;
    for (size_t size : sizes) buffers.push_back(RandomBytes(rng, size));
    const std::vector<std::string> expected = Md5sumDigests(buffers);
    // Stops here if digests are missing, since the loop indexes expected by buffer.
    ASSERT_EQ(expected.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(Md5Of(buffers[i]), expected[i]) << buffers[i].size() << " bytes";
    }
}

TEST(Md5, FeedingInPiecesMatchesOneShot) {
    std::mt19937 rng(20);
    // Every pair of cuts in 0..130 covers a partial block that is topped up, completed
    // exactly, or left partial across a second update, around the 56-byte padding limit.
    const Bytes small = RandomBytes(rng, 130);
    const std::string smallDigest = Md5Of(small);
    for (size_t first = 0; first <= small.size(); ++first) {
        for (size_t second = first; second <= small.size(); ++second) {
            // ASSERT ends the test at the first bad pair instead of reporting thousands of them.
            ASSERT_EQ(Md5InPieces(small, {first, second}), smallDigest) << first << "," << second;
        }
    }

    std::vector<Bytes> buffers = {small};
    for (int trial = 0; trial < 12; ++trial) {
        // Ten trials stay below 5000 bytes; the last two may reach almost 1 MiB.
        Bytes bytes = RandomBytes(rng, rng() % (trial < 10 ? 5000 : (1 << 20)));
        std::vector<size_t> cuts;
        for (size_t at = 0; bytes.size() != 0;) {
            // Even trials advance by less than 70 bytes, so most pieces are partial blocks; odd
            // ones by up to 2999, which spans many blocks. A step of 0 repeats a cut and gives an
            // empty update.
            at += rng() % (trial % 2 == 0 ? 70 : 3000);
            if (at >= bytes.size()) break;
            cuts.push_back(at);
        }
        EXPECT_EQ(Md5InPieces(bytes, cuts), Md5Of(bytes)) << bytes.size() << " bytes";
        buffers.push_back(std::move(bytes));
    }

    // So far the pieces were only compared with this code's own one-shot digest; md5sum now
    // confirms that digest independently.
    const std::vector<std::string> expected = Md5sumDigests(buffers);
    ASSERT_EQ(expected.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(Md5Of(buffers[i]), expected[i]) << buffers[i].size() << " bytes";
    }
}

}  // namespace
