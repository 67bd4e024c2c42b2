// The implode decoder: the published vector, its bounds, and streams of the test encoder
// (tools/dcl_implode.py) that the outside decoder `dynamite` and ours must turn into the same
// bytes. `dynamite` decodes only raw literals; coded-literal streams are checked against the
// input alone.
#include "archive/compression/Implode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "archive/compression/CodecTestSupport.h"
#include "archive/compression/ZComp.h"

namespace System_ZComp {
namespace {

using namespace codec_test;

// The first two bytes are the header that Explode checks: 0 selects raw literals, and 4 is the
// smallest dictionary setting it accepts.
const Bytes kVector = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
const std::string kVectorText = "AIAIAIAIAIAIA";

TEST(Implode, PublishedVector) {
    // The capacity is exactly the text's length, so the end code must still be accepted with the
    // destination full. Explode checks for room only when a symbol produces bytes.
    Guarded out(13);
    size_t produced = 0;
    ASSERT_EQ(Explode(out.data(), 13, kVector.data(), kVector.size(), &produced), kExplodeOk);
    EXPECT_EQ(produced, 13u);
    EXPECT_EQ(std::string(out.data(), out.data() + 13), kVectorText);
    EXPECT_TRUE(out.Intact());

    // Through the dispatcher with its type byte.
    const Bytes block = Concat({{0x08}, kVector});
    // The block is 9 bytes for an expected 13. The lengths have to differ, because a block as long
    // as its expected output counts as stored.
    Guarded viaBlock(13);
    uint32_t length = 13;
    ASSERT_TRUE(Decompress(viaBlock.data(), &length, block.data(), uint32_t(block.size())));
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(viaBlock.Prefix(13), Bytes(kVectorText.begin(), kVectorText.end()));
}

TEST(Implode, NeverWritesPastTheDestination) {
    for (size_t capacity = 0; capacity < 13; ++capacity) {
        Guarded out(capacity);
        // 99 is above every capacity tried, so the bound below also fails if Explode leaves
        // produced unset.
        size_t produced = 99;
        EXPECT_EQ(Explode(out.data(), capacity, kVector.data(), kVector.size(), &produced),
                  kExplodeOutputRefused)
            << capacity;
        // A match that does not fit is refused whole, so produced may stay below the capacity.
        EXPECT_LE(produced, capacity);
        EXPECT_TRUE(out.Intact()) << capacity;
    }
}

TEST(Implode, EveryCutOfTheStreamRunsOutOfInput) {
    for (size_t length = 0; length < kVector.size(); ++length) {
        // 100 bytes is ample room for the 13-byte text, so a full destination cannot hide the
        // missing input. Lengths 0 and 1 fail in the header, longer cuts while reading symbols.
        Guarded out(100);
        size_t produced = 0;
        EXPECT_EQ(Explode(out.data(), 100, kVector.data(), length, &produced), kExplodeOutOfInput)
            << length;
    }
}

struct EncoderCase {
    const char* name;
    Bytes input;
};

std::vector<EncoderCase> EncoderInputs() {
    // Bytes over a small alphabet repeat in pairs far more than in triples: length-2 matches.
    Bytes pairs = Random(3000, 31);
    // Twelve letters make 144 different pairs but 1728 triples, so 3000 bytes repeat pairs
    // constantly and triples far less.
    for (uint8_t& b : pairs) b = uint8_t('a' + b % 12);
    return {
        {"text", Text(12000)},
        {"random", Random(6000, 32)},
        {"zeros: 518-byte matches at distance 1", Repeat(0, 5000)},
        {"pairs", pairs},
        {"mixed", Mixed(24000, 33)},
        {"one byte", {0x5A}},
        {"empty", {}},
    };
}

struct Stats {
    int pairs = 0;
    int longest = 0;
};

// A missing file or key leaves zeros, which makes the two checks at the end of the encoder test
// fail rather than pass unnoticed. Unknown keys are skipped, and reading stops at the first value
// that is not an integer.
Stats ReadStats(const fs::path& path) {
    Stats stats;
    std::ifstream in(path);
    std::string key;
    int value = 0;
    while (in >> key >> value) {
        if (key == "pairs") stats.pairs = value;
        if (key == "longest") stats.longest = value;
    }
    return stats;
}

// Seven inputs, two literal modes and three dictionary settings give 42 streams.
TEST(Implode, EncoderStreamsDecodeAlikeHereAndInTheOutsideDecoder) {
    ASSERT_TRUE(Executable("/usr/bin/python3"));
    ASSERT_TRUE(Executable("/usr/bin/dynamite")) << "the dynamite package is missing";
    const std::string encoder = (SourceRoot() / "tools" / "dcl_implode.py").string();
    TempFolder folder;
    // Collected over all the streams, since no single input has to contain both kinds of match.
    // Without them, an encoder that stopped producing either would leave that branch of the
    // decoder untested.
    bool sawPairs = false, sawLongest = false;
    for (const EncoderCase& c : EncoderInputs()) {
        for (const char* literals : {"raw", "coded"}) {
            for (const char* dictionary : {"4", "5", "6"}) {
                SCOPED_TRACE(std::string(c.name) + " " + literals + " " + dictionary);
                const fs::path input = folder.path() / "input";
                const fs::path stream = folder.path() / "stream";
                const fs::path stats = folder.path() / "stats";
                WriteFile(input, c.input);
                // The same paths are reused in every round, so a zero status is required before
                // the stream and statistics are read.
                ASSERT_EQ(RunProgram({"/usr/bin/python3", encoder, "--literals", literals,
                                      "--dict", dictionary, "--stats", stats.string(),
                                      input.string(), stream.string()},
                                     {}, {}),
                          0);
                const Bytes coded = ReadFile(stream);
                const Stats counted = ReadStats(stats);
                sawPairs |= counted.pairs > 0;
                // 518 is 264 + 254, the longest match; 264 + 255 = 519 is the end mark.
                sawLongest |= counted.longest == 518;

                // Sized to the input with no slack. The empty input gives a capacity of 0, and its
                // stream must still end with kExplodeOk.
                Guarded out(c.input.size());
                size_t produced = 0;
                ASSERT_EQ(Explode(out.data(), out.size(), coded.data(), coded.size(), &produced),
                          kExplodeOk);
                // Comparing the prefix checks the produced length along with the bytes.
                EXPECT_EQ(out.Prefix(produced), c.input);
                EXPECT_TRUE(out.Intact());

                // literals is a char pointer; the string makes this compare text instead of
                // addresses.
                if (std::string(literals) == "raw") {
                    const fs::path decoded = folder.path() / "decoded";
                    ASSERT_EQ(RunProgram({"/usr/bin/dynamite", stream.string(), decoded.string()},
                                         {}, {}),
                              0);
                    EXPECT_EQ(ReadFile(decoded), c.input);
                }
            }
        }
    }
    EXPECT_TRUE(sawPairs) << "no stream had a length-2 match";
    EXPECT_TRUE(sawLongest) << "no stream had a match of 518 bytes";
}

}  // namespace
}  // namespace System_ZComp
