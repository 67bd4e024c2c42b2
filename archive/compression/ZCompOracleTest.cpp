// Outside checks: the payloads our compressor writes are what Python's zlib, bzip2 and xz read,
// so the blocks are standard streams and not merely ones we can read back ourselves.
#include <gtest/gtest.h>

#include <string>

#include "archive/compression/CodecTestSupport.h"
#include "archive/compression/ZComp.h"

namespace System_ZComp {
namespace {

using namespace codec_test;

Bytes Block(const Bytes& input, uint16_t entry) {
    Bytes out(input.size());
    uint32_t length = uint32_t(input.size()), needs = 0;
    EXPECT_TRUE(Compress(out.data(), &length, &needs, input.data(), uint32_t(input.size()), 1,
                         &entry));
    out.resize(length);
    return out;
}

TEST(ZCompOracle, OutsideDecodersReadOurPayloads) {
    const char* const kZlib =
        "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))";
    struct Tool {
        uint16_t entry;
        size_t skip;  // bytes of the block before the tool's stream
        std::vector<std::string> argv;
    };
    const Tool tools[] = {
        {0x0002, 1, {"/usr/bin/python3", "-c", kZlib}},
        {0x0102, 1, {"/usr/bin/python3", "-c", kZlib}},
        {0x0010, 1, {"/usr/bin/bzip2", "-dc"}},
        // From byte 2 on the block is a whole .lzma file: properties, length, stream.
        {0x0012, 2, {"/usr/bin/xz", "--format=lzma", "-dc"}},
    };
    const std::pair<const char*, Bytes> inputs[] = {
        {"text", Text(5000)},
        {"small text", Text(300)},
        {"64 KiB mixed", Mixed(65536, 5)},
        {"zeros", Repeat(0, 20000)},
    };
    TempFolder folder;
    for (const Tool& tool : tools) {
        ASSERT_TRUE(Executable(tool.argv[0].c_str())) << tool.argv[0];
        for (const auto& [name, input] : inputs) {
            SCOPED_TRACE(std::string(name) + " " + tool.argv[0] + " " +
                         std::to_string(tool.entry));
            const Bytes block = Block(input, tool.entry);
            ASSERT_LT(block.size(), input.size());
            ASSERT_EQ(block[0], uint8_t(tool.entry));
            const fs::path payload = folder.path() / "payload";
            const fs::path decoded = folder.path() / "decoded";
            WriteFile(payload, block.data() + tool.skip, block.size() - tool.skip);
            ASSERT_EQ(RunProgram(tool.argv, payload, decoded), 0);
            EXPECT_EQ(ReadFile(decoded), input);
        }
    }
}

}  // namespace
}  // namespace System_ZComp

namespace System_ZComp {
namespace {

using namespace codec_test;

// The other way round: streams the outside tools write, framed as blocks, decode here. xz
// reading a pipe writes an unknown length and an end marker, which the decoder must take.
TEST(ZCompOracle, OutsideEncodersStreamsDecodeHere) {
    const char* const kZlibLevel1 =
        "import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 1))";
    const char* const kZlibWindow9 =
        "import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, 9); "
        "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())";
    struct Tool {
        uint8_t type;
        Bytes prefix;  // what the block holds before the tool's stream
        std::vector<std::string> argv;
    };
    const Tool tools[] = {
        {0x02, {}, {"/usr/bin/python3", "-c", kZlibLevel1}},
        {0x02, {}, {"/usr/bin/python3", "-c", kZlibWindow9}},
        {0x10, {}, {"/usr/bin/bzip2", "-c", "-1"}},
        {0x12, {0x00}, {"/usr/bin/xz", "--format=lzma", "-c", "-6"}},
        {0x12, {0x00}, {"/usr/bin/xz", "--format=lzma", "--lzma1=preset=1,lc=0,lp=2,pb=0", "-c"}},
    };
    const std::pair<const char*, Bytes> inputs[] = {
        {"text", Text(9000)},
        {"64 KiB mixed", Mixed(65536, 8)},
    };
    TempFolder folder;
    for (const Tool& tool : tools) {
        for (const auto& [name, input] : inputs) {
            SCOPED_TRACE(std::string(name) + " " + tool.argv.back());
            const fs::path raw = folder.path() / "raw";
            const fs::path stream = folder.path() / "stream";
            WriteFile(raw, input);
            ASSERT_EQ(RunProgram(tool.argv, raw, stream), 0);
            const Bytes block = Concat({{tool.type}, tool.prefix, ReadFile(stream)});
            ASSERT_LT(block.size(), input.size());
            Guarded out(input.size());
            uint32_t length = uint32_t(input.size());
            ASSERT_TRUE(Decompress(out.data(), &length, block.data(), uint32_t(block.size())));
            EXPECT_EQ(length, input.size());
            EXPECT_EQ(out.Prefix(length), input);
            EXPECT_TRUE(out.Intact());
        }
    }
}

}  // namespace
}  // namespace System_ZComp
