// The decoder against ImageMagick: every colour type, bit depth and interlace is written by
// convert and read back by both, pixel for pixel. Then the files it must refuse, each with its
// message and (under AddressSanitizer) without a leak.
#include "ui/PngReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ui/PngWriter.h"

// Makes PNG files, decodes them from memory and compares the pixels or the error message with an
// expectation worked out separately. The fixture tests start from one raw picture that convert
// turns into a PNG, and are skipped where convert is missing; the plain tests use handwritten
// bytes or the project's own writer and run everywhere. Damaged files are derived from good ones
// by patching bytes at known offsets. The chunk helpers then recompute the checksum, so that the
// decoder gets past it to the fault under test.
extern char** environ;

namespace {

using namespace ui;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ImageMagick's own program, not whatever else is called convert on the path.
constexpr char kConvert[] = "/usr/bin/convert";

// Each object owns a fresh directory, deleted with everything in it at the end of the scope.
// mkdtemp fills in the six X's in place; if it fails, path_ stays empty and the destructor removes
// nothing.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "png-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code reports failure through it, where the other would throw
        // out of a destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs a program from an argument vector, its output discarded: true when it exits with 0.
bool RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // null pointer added afterwards marks the end of the list.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are redirected in the child only; the test's own output is untouched.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search the path, so the first argument must be the program's full path.
    // It returns the error number itself instead of setting errno.
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    // Waiting also reaps the child. A program killed by a signal fails WIFEXITED and so counts as
    // a failure.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty vector, not an error, so callers find out from the
// size or from the decoding.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<Surface> Decode(const Bytes& bytes) {
    // The reader only points into bytes, which outlives it here.
    CReadFromBuffer reader(bytes.data(), bytes.size());
    return LoadPngBitmap(reader);
}

// The message of the CPngLoadError that decoding throws; "" when it throws none.
std::string DecodeError(const Bytes& bytes) {
    try {
        Decode(bytes);
    } catch (const CPngLoadError& error) {
        // An empty message would look the same as no error, so it is replaced by a visible one.
        return error.Message().empty() ? "(empty message)" : error.Message();
    }
    // Also reached when the decoder returns null for a bad signature: an empty result means only
    // that nothing was thrown.
    return "";
}

// The CRC-32 that PNG chunks carry, computed bit by bit so that the tests can seal the chunks they
// build or alter.
uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

uint32_t ReadBig32(const uint8_t* p) {
    // PNG stores integers with the high byte first: 0, 0, 1, 2 reads as 258. Each byte is widened
    // before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void PutBig32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Offset of the first chunk of that type, or 0.
size_t FindChunk(const Bytes& png, const char* type) {
    // Starts after the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4
    // of CRC, so its neighbour lies 12 plus the length further on: from the header at 8, with 13
    // bytes of data, to 33. Offset 0 belongs to the signature, which leaves it free to mean not
    // found.
    for (size_t at = 8; at + 12 <= png.size(); at += 12 + ReadBig32(&png[at])) {
        if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
    }
    return 0;
}

// The CRC covers the type and the data but not the length field, hence length + 4 bytes from chunk
// + 4. It is stored right behind the data, so the length must already be correct when this is
// called.
void FixCrc(Bytes& png, size_t chunk) {
    uint32_t length = ReadBig32(&png[chunk]);
    PutBig32(&png[chunk + 8 + length], Crc32(&png[chunk + 4], length + 4));
}

// Places the new chunk directly behind the header, ahead of any palette or image data, which is
// where a gamma chunk has to stand. The input must hold at least the 33 bytes of signature and
// header.
Bytes InsertAfterHeader(const Bytes& png, const char* type, const Bytes& data) {
    Bytes chunk(12 + data.size());
    PutBig32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::memcpy(&chunk[4], type, 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    PutBig32(&chunk[8 + data.size()], Crc32(&chunk[4], data.size() + 4));
    // Signature and IHDR, the new chunk, the rest; copied by size, which GCC's bounds
    // analysis of vector inserts gets wrong at -O2.
    constexpr size_t kHeader = 33;
    Bytes out(png.size() + chunk.size());
    std::memcpy(out.data(), png.data(), kHeader);
    std::memcpy(out.data() + kHeader, chunk.data(), chunk.size());
    std::memcpy(out.data() + kHeader + chunk.size(), png.data() + kHeader, png.size() - kHeader);
    return out;
}

// The source picture: colour that varies with the position, alpha that is 0, 255 and between.
constexpr int kWidth = 37;
// Neither side is a multiple of 8, so packed rows end inside a byte: 37 pixels of 1 bit fill 4
// bytes and 5 bits of a fifth.
constexpr int kHeight = 23;

Bytes SourceRgba() {
    Bytes pixels;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The phase runs diagonally, so transparent, opaque and partly transparent pixels lie
            // side by side in every row. The casts keep the low byte: at x = 36, y = 22 the phase
            // is 2 and the alpha 1106 becomes 82.
            int phase = (x + y) % 7;
            uint8_t alpha = phase == 0   ? 0
                            : phase == 1 ? 255
                                         : static_cast<uint8_t>(x * 13 + y * 29);
            pixels.insert(pixels.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11),
                                         static_cast<uint8_t>(x * y * 3), alpha});
        }
    }
    return pixels;
}

// Gives each test its own directory with the raw picture in it. Make writes a PNG there under a
// name, and MagickRgba16 reads it back by the same name, so Make has to come first.
class PngReaderTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test goes on without its
        // source file.
        if (access(kConvert, X_OK) != 0) GTEST_SKIP() << kConvert << " is not installed";
        source_ = dir_ / "source.rgba";
        WriteFile(source_, SourceRgba());
    }

    // convert's PNG of the source picture, made with the given options.
    Bytes Make(const std::string& name, const std::vector<std::string>& options,
               const std::string& prefix = "") {
        // Raw RGBA has no header, so the size and depth must be given before the input name.
        std::vector<std::string> args = {
            kConvert, "-size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
            "-depth", "8",     "rgba:" + source_.string()};
        // These follow the input, so they act on the picture already read; the output name must
        // come last.
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(prefix + (dir_ / name).string());
        // A fatal assertion needs a void function, so a failure is recorded and whatever file
        // exists is returned, possibly empty.
        EXPECT_TRUE(RunProgram(args)) << name;
        return ReadFile(dir_ / name);
    }

    // ImageMagick's reading of a PNG: straight RGBA, 16 bits a sample.
    std::vector<uint16_t> MagickRgba16(const std::string& name) {
        fs::path raw = dir_ / (name + ".raw");
        EXPECT_TRUE(RunProgram({kConvert, (dir_ / name).string(), "-depth", "16", "-endian", "LSB",
                                "rgba:" + raw.string()}));
        Bytes bytes = ReadFile(raw);
        // Two bytes a sample and four samples a pixel: the source picture gives 6808 bytes and
        // 3404 samples.
        std::vector<uint16_t> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            // The low byte comes first, as asked of convert above: 0x34, 0x12 becomes 0x1234.
            samples[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
        return samples;
    }

    TempDir dir_;
    fs::path source_;
};

// One file to produce and what its header must say. In the colour type, bit 2 stands for colour
// and bit 4 for an alpha channel, which the code below tests separately.
struct Kind {
    const char* name;
    int colorType;  // as in the PNG header: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    int bitDepth;
    bool transparency;  // a tRNS chunk
    bool interlaced;
};

// The convert options, and the prefix of its output name, that make a file of that kind.
std::pair<std::vector<std::string>, std::string> OptionsFor(const Kind& kind) {
    std::vector<std::string> options;
    if (kind.interlaced) options = {"-interlace", "PNG"};
    auto add = [&](std::initializer_list<std::string> more) {
        options.insert(options.end(), more);
    };
    std::string depth = std::to_string(kind.bitDepth);
    if (kind.colorType == 3) {
        if (kind.transparency && kind.bitDepth == 8) {
            add({"+dither", "-colors", "64"});  // convert's own choice: many levels of alpha
            return {options, ""};
        }
        // With transparency the alpha is left on, so that the palette can carry it.
        if (!kind.transparency) add({"-alpha", "off"});
        // A palette of n bits holds 1 << n colours, so 4 bits asks for 16. For 8 bits, 200 is
        // within the 256 possible and still too many for 4 bits.
        std::string colors = std::to_string(kind.bitDepth == 8 ? 200 : 1 << kind.bitDepth);
        add({"+dither", "-colors", colors, "-define", "png:bit-depth=" + depth});
        return {options, "PNG8:"};
    }
    // Grey and RGB have no alpha channel, so the picture's varied alpha must be reduced to two
    // levels or dropped. Types 4 and 6 keep it as it is.
    if ((kind.colorType & 4) == 0) {
        if (kind.transparency) {
            // Alpha of only 0 and 255, which a transparency chunk can carry for grey and RGB.
            add({"-channel", "A", "-threshold", "50%", "+channel"});
        } else {
            add({"-alpha", "off"});
        }
    }
    if ((kind.colorType & 2) == 0) add({"-colorspace", "gray"});
    add({"-depth", depth, "-define", "png:color-type=" + std::to_string(kind.colorType), "-define",
         "png:bit-depth=" + depth});
    return {options, ""};
}

TEST_F(PngReaderTest, EveryColourTypeDepthAndInterlaceAsImageMagickReadsIt) {
    const std::vector<Kind> kinds = {
        {"grey1", 0, 1, false, false},         {"grey2", 0, 2, false, false},
        {"grey4", 0, 4, false, false},         {"grey8", 0, 8, false, false},
        {"grey16", 0, 16, false, false},       {"grey8-trns", 0, 8, true, false},
        {"grey-alpha8", 4, 8, false, false},   {"grey-alpha16", 4, 16, false, false},
        {"rgb8", 2, 8, false, false},          {"rgb16", 2, 16, false, false},
        {"rgb8-trns", 2, 8, true, false},      {"palette1", 3, 1, false, false},
        {"palette2", 3, 2, false, false},      {"palette4-trns", 3, 4, true, false},
        {"palette8", 3, 8, false, false},      {"palette8-trns", 3, 8, true, false},
        {"rgba8", 6, 8, false, false},         {"rgba16", 6, 16, false, false},
        {"i-grey1", 0, 1, false, true},        {"i-grey16", 0, 16, false, true},
        {"i-grey-alpha8", 4, 8, false, true},  {"i-rgb16", 2, 16, false, true},
        {"i-rgb8-trns", 2, 8, true, true},     {"i-palette4-trns", 3, 4, true, true},
        {"i-palette8-trns", 3, 8, true, true}, {"i-rgba8", 6, 8, false, true},
        {"i-rgba16", 6, 16, false, true},
    };
    for (const Kind& c : kinds) {
        SCOPED_TRACE(c.name);
        std::string file = std::string(c.name) + ".png";
        auto [options, prefix] = OptionsFor(c);
        Bytes png = Make(file, options, prefix);
        // The header fields are read by fixed offsets up to 28, so the signature and the whole
        // header must be there.
        ASSERT_GT(png.size(), 33u);
        // The file is what the case claims to cover.
        ASSERT_EQ(png[24], c.bitDepth);
        ASSERT_EQ(png[25], c.colorType);
        ASSERT_EQ(png[28], c.interlaced ? 1 : 0);
        ASSERT_EQ(FindChunk(png, "tRNS") != 0, c.transparency);

        std::unique_ptr<Surface> image = Decode(png);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->Width(), kWidth);
        ASSERT_EQ(image->Height(), kHeight);
        // Either an alpha channel or a transparency chunk makes the surface one with alpha.
        bool alpha = (c.colorType & 4) != 0 || c.transparency;
        EXPECT_EQ(image->HasAlpha(), alpha);

        std::vector<uint16_t> magick = MagickRgba16(file);
        // Guards the indexing below, and catches a reading by convert that failed or gave another
        // size.
        ASSERT_EQ(magick.size(), size_t{kWidth} * kHeight * 4);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const uint16_t* s = &magick[(static_cast<size_t>(y) * kWidth + x) * 4];
                // 16-bit samples keep their high byte; 8-bit ones read as v * 257 at 16 bits.
                uint32_t r = s[0] >> 8, g = s[1] >> 8, b = s[2] >> 8, a = s[3] >> 8;
                if (!alpha) {
                    ASSERT_EQ(a, 255u);
                }
                // Repeats the decoder's premultiplication with the same rounding down: a red of
                // 200 at alpha 128 is 25600 / 255, which gives 100.
                Pixel expected =
                    PackBgra(static_cast<uint8_t>(b * a / 255), static_cast<uint8_t>(g * a / 255),
                             static_cast<uint8_t>(r * a / 255), static_cast<uint8_t>(a));
                ASSERT_EQ(image->At(x, y), expected)
                    << std::hex << "at " << std::dec << x << "," << y << " straight " << r << " "
                    << g << " " << b << " " << a;
            }
        }
    }
}

TEST_F(PngReaderTest, GammaChunkIsCorrectedForScreenGamma22) {
    // Without a gamma chunk the samples come through as stored.
    Bytes plain = Make("plain.png", {"-alpha", "off", "-define", "png:exclude-chunks=all"});
    std::unique_ptr<Surface> stored = Decode(plain);
    ASSERT_NE(stored, nullptr);
    // The picture must start without a gamma chunk, so that the inserted one is the only one and
    // the stored pixels are uncorrected.
    ASSERT_EQ(FindChunk(plain, "gAMA"), 0u);

    // The chunk holds the gamma times 100000 as a 4-byte integer, so 45455 means 0.45455.
    auto withGamma = [&](uint32_t gamma) {
        Bytes value(4);
        PutBig32(value.data(), gamma);
        return Decode(InsertAfterHeader(plain, "gAMA", value));
    };
    // 1/2.2 is what a screen of gamma 2.2 expects: nothing to correct.
    std::unique_ptr<Surface> same = withGamma(45455);
    // A linear file is lifted by the exponent 1/2.2.
    std::unique_ptr<Surface> linear = withGamma(100000);
    ASSERT_NE(same, nullptr);
    ASSERT_NE(linear, nullptr);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            Pixel p = stored->At(x, y);
            ASSERT_EQ(same->At(x, y), p) << x << "," << y;
            Pixel q = linear->At(x, y);
            EXPECT_EQ(PixelAlpha(q), 255);
            // Blue, green and red in turn. Alpha is not subject to gamma and is checked above.
            for (int shift : {0, 8, 16}) {
                double v = (p >> shift) & 255;
                // The power law on a 0 to 1 scale, rounded to nearest: a stored 64 becomes 136.
                // The tolerance of 1 below allows for libpng's own rounding.
                double expected = std::floor(255 * std::pow(v / 255, 1 / 2.2) + 0.5);
                ASSERT_NEAR((q >> shift) & 255, expected, 1) << x << "," << y << " value " << v;
            }
        }
    }
}

TEST_F(PngReaderTest, TextAndProfileChunksAreSkippedWithoutChangingThePixels) {
    // The decoder leaves these to libpng's skipping, which reads them piece by piece: libpng's
    // own handling would take memory for a whole chunk, whatever length the file claims.
    Bytes plain = Make("plain.png", {"-alpha", "off", "-define", "png:exclude-chunks=all"});
    std::unique_ptr<Surface> stored = Decode(plain);
    ASSERT_NE(stored, nullptr);
    const std::string text = "Comment\0a few words";
    const Bytes words(text.begin(), text.end());
    // The same bytes serve for every type, whatever format it prescribes, because the content is
    // passed over and never interpreted.
    for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "eXIf", "sCAL", "pCAL"}) {
        std::unique_ptr<Surface> decoded = Decode(InsertAfterHeader(plain, type, words));
        ASSERT_NE(decoded, nullptr) << type;
        ASSERT_EQ(decoded->Width(), stored->Width()) << type;
        EXPECT_TRUE(std::equal(decoded->Pixels(), decoded->Pixels() + kWidth * kHeight,
                               stored->Pixels()))
            << type;
    }
}

TEST(PngReader, LargestAcceptedSizeDecodes) {
    TempDir dir;
    // One side is at the limit and the other is 1, which tries both bounds with little memory.
    for (auto [width, height] :
         {std::pair{Surface::kMaxDimension, 1}, {1, Surface::kMaxDimension}}) {
        Surface surface(width, height);
        // Opaque, so premultiplying on the way back leaves the value unchanged.
        surface.Fill(0xff102030u);
        ASSERT_TRUE(WritePngFile(surface, (dir / "edge.png").string()));
        std::unique_ptr<Surface> image = Decode(ReadFile(dir / "edge.png"));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Width(), width);
        EXPECT_EQ(image->Height(), height);
        // The far corner is the last pixel decoded, so the full width and height were read.
        EXPECT_EQ(image->At(width - 1, height - 1), 0xff102030u);
    }
}

TEST_F(PngReaderTest, HugeDimensionsAreRefusedBeforeAnythingIsAllocated) {
    Bytes png = Make("small.png", {"-define", "png:color-type=6"});
    struct Case {
        uint32_t width, height;
        const char* message;
    };
    for (const Case& c : {
             Case{16385, 1, "unsupported PNG format."},
             {1, 16385, "unsupported PNG format."},
             {100000, 100000, "unsupported PNG format."},
             // Beyond libpng's own limit of 1000000, up to the format's largest.
             {2000000, 2000000, "unsupported PNG format."},
             {0x7fffffffu, 0x7fffffffu, "unsupported PNG format."},
         }) {
        Bytes huge = png;
        // The width is at offset 16, behind the signature and the chunk's length and type; the
        // height follows at 20.
        PutBig32(&huge[16], c.width);
        PutBig32(&huge[20], c.height);
        // The header chunk starts at 8. With the old CRC, libpng would report that instead of the
        // size.
        FixCrc(huge, 8);
        EXPECT_EQ(DecodeError(huge), c.message) << c.width << "x" << c.height;
    }
    // Sizes the format itself forbids get libpng's message.
    for (uint32_t width : {0u, 0x80000000u}) {
        // Zero, and one more than the largest 31-bit value. libpng's wording is its own, so only a
        // message different from the decoder's is required.
        Bytes bad = png;
        PutBig32(&bad[16], width);
        FixCrc(bad, 8);
        std::string message = DecodeError(bad);
        EXPECT_NE(message, "") << width;
        EXPECT_NE(message, "unsupported PNG format.") << width;
    }
}

TEST_F(PngReaderTest, EveryTruncationIsAReadError) {
    Bytes png = Make("cut.png", {"-interlace", "PNG", "-define", "png:color-type=6"});
    ASSERT_GT(png.size(), 100u);
    // Starts at 8, since anything shorter lacks the signature and gives null without an error.
    // Even a cut inside the final chunk fails, because the decoder reads on to the end after the
    // last row.
    for (size_t length = 8; length < png.size(); ++length) {
        Bytes cut(png.begin(), png.begin() + static_cast<ptrdiff_t>(length));
        ASSERT_EQ(DecodeError(cut), "Read Error") << "cut at " << length << " of " << png.size();
    }
    // The uncut file decodes, so the errors above come from the cutting alone.
    EXPECT_NE(Decode(png), nullptr);
}

TEST_F(PngReaderTest, CorruptFilesGiveLibpngsMessage) {
    Bytes png = Make("corrupt.png", {"-define", "png:color-type=6"});
    size_t idat = FindChunk(png, "IDAT");
    ASSERT_NE(idat, 0u);
    uint32_t idatLength = ReadBig32(&png[idat]);
    // The cases below take 10 bytes of the image data and overwrite it from its third byte on.
    ASSERT_GT(idatLength, 20u);

    struct Case {
        const char* what;
        Bytes bytes;
        const char* part;  // a part of the expected message
    };
    std::vector<Case> cases;
    {
        Bytes b = png;
        // The lowest byte of the width: 37 becomes 36, a valid size, so only the CRC can give it
        // away.
        b[16 + 3] ^= 1;  // the width, with the old CRC
        cases.push_back({"header CRC", b, "CRC error"});
    }
    {
        Bytes b = png;
        b[24] = 3;  // bit depth 3 does not exist
        // The CRC is made right so that libpng gets as far as judging the bit depth.
        FixCrc(b, 8);
        cases.push_back({"bit depth", b, "IHDR"});
    }
    {
        Bytes b = png;
        b[idat + 8] ^= 0xff;  // the zlib header, CRC made right again
        FixCrc(b, idat);
        cases.push_back({"zlib header", b, ""});
    }
    {
        Bytes b = png;
        std::mt19937 random(7);
        // The first two bytes, the zlib header, stay intact, so the failure comes from the
        // compressed data behind it. The fixed seed gives the same bytes on every run.
        for (uint32_t i = 2; i < idatLength; ++i) b[idat + 8 + i] = static_cast<uint8_t>(random());
        FixCrc(b, idat);
        cases.push_back({"compressed data", b, ""});
    }
    {
        Bytes b = png;
        b[idat + 8 + idatLength] ^= 0x55;  // the image data's CRC
        cases.push_back({"data CRC", b, "CRC error"});
    }
    {
        // Only the first bytes of the image data, in a file that ends properly.
        Bytes data(png.begin() + static_cast<ptrdiff_t>(idat + 8),
                   png.begin() + static_cast<ptrdiff_t>(idat + 8 + 10));
        // The input ends with the header, so the shortened image data becomes the last chunk until
        // the end chunk is added.
        Bytes b = InsertAfterHeader(Bytes(png.begin(), png.begin() + 33), "IDAT", data);
        const uint8_t iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
        b.insert(b.end(), std::begin(iend), std::end(iend));
        cases.push_back({"short image data", b, ""});
    }
    for (const Case& c : cases) {
        std::string message = DecodeError(c.bytes);
        EXPECT_NE(message, "") << c.what;
        // An empty part is found in any string, so those cases require only that some message is
        // given.
        EXPECT_NE(message.find(c.part), std::string::npos) << c.what << ": " << message;
    }
}

TEST(PngReader, OtherBytesAreNotAPng) {
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Differs from the signature in its last byte alone, so a comparison that stopped early would
    // accept it.
    Bytes wrongLast = signature;
    wrongLast[7] = 0;
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    for (const Bytes& bytes :
         {Bytes{}, Bytes(signature.begin(), signature.begin() + 7), wrongLast, gif}) {
        EXPECT_EQ(Decode(bytes), nullptr) << bytes.size();
    }
    // The signature alone is a PNG that ends at once.
    EXPECT_EQ(DecodeError(signature), "Read Error");

    CReadFromBuffer reader(signature.data(), signature.size());
    // After Reset the signature cannot be read, which counts as not a PNG and gives null, not a
    // read error.
    reader.Reset();
    EXPECT_EQ(LoadPngBitmap(reader), nullptr);
}

TEST(PngReader, ReaderFailuresBecomeReadErrors) {
    // A source that gives the signature and then fails in one of the ways a reader can.
    class Failing : public CRead {
    public:
        explicit Failing(int mode) : mode_(mode) {}
        int64_t Read(void* destination, size_t count) override {
            static const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
            // The decoder's first call asks for exactly the 8 signature bytes; failing only
            // afterwards puts the fault inside libpng's callback.
            if (!signatureGiven_) {
                signatureGiven_ = true;
                std::memcpy(destination, kSignature, 8);
                return 8;
            }
            // The exception must be caught in the callback and turned into libpng's error, as it
            // may not cross libpng's C frames.
            if (mode_ == 0) throw std::runtime_error("disk gone");
            // One byte short of the request: a partial read counts as a failure, not as a reason
            // to ask again.
            if (mode_ == 1) return static_cast<int64_t>(count) - 1;
            return -1;
        }
        void Reset() override {}

    private:
        int mode_;
        bool signatureGiven_ = false;
    };
    for (int mode : {0, 1, 2}) {
        Failing reader(mode);
        try {
            LoadPngBitmap(reader);
            ADD_FAILURE() << "mode " << mode << " decoded";
        } catch (const CPngLoadError& error) {
            EXPECT_EQ(error.Message(), "Read Error") << mode;
        }
    }
}

TEST(PngReader, BufferReaderCountsDown) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    CReadFromBuffer reader(data, sizeof data);
    uint8_t out[8] = {};
    EXPECT_EQ(reader.Read(out, 2), 2);
    // Asking for nothing while bytes remain gives 0; -1 is kept for the end of the data.
    EXPECT_EQ(reader.Read(out, 0), 0);
    // Three of the five bytes are left, so the request for 8 is cut to 3 and starts at the value
    // 3.
    EXPECT_EQ(reader.Read(out, 8), 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(reader.Read(out, 1), -1);
    // A null source is at its end from the start, whatever size is claimed.
    CReadFromBuffer empty(nullptr, 4);
    EXPECT_EQ(empty.Read(out, 1), -1);
}

TEST(PngWriter, WhatItWritesReadsBackToTheSamePixels) {
    TempDir dir;
    Surface surface(61, 17);
    std::mt19937 random(99);
    for (int32_t y = 0; y < surface.Height(); ++y) {
        for (int32_t x = 0; x < surface.Width(); ++x) {
            uint32_t a = (x * 17 + y) % 4 == 0 ? 255 : random() % 256;
            // A premultiplied channel cannot exceed its alpha, so values are drawn from 0 to a;
            // with a = 0 the remainder by 1 gives 0.
            auto channel = [&] { return static_cast<uint8_t>(random() % (a + 1)); };
            // The order in which the three calls run is unspecified, which does no harm: the file
            // is compared with this surface, not with fixed values.
            surface.Row(y)[x] = PackBgra(channel(), channel(), channel(), static_cast<uint8_t>(a));
        }
    }
    ASSERT_TRUE(WritePngFile(surface, (dir / "out.png").string()));
    std::unique_ptr<Surface> back = Decode(ReadFile(dir / "out.png"));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->HasAlpha());
    for (int32_t y = 0; y < surface.Height(); ++y) {
        for (int32_t x = 0; x < surface.Width(); ++x) {
            // Exact equality: the written file must bring back each premultiplied value after the
            // decoder's rounding down.
            ASSERT_EQ(back->At(x, y), surface.At(x, y)) << std::hex << surface.At(x, y);
        }
    }

    Surface opaque(3, 2);
    opaque.Fill(0xff336699u);
    // Without alpha the writer must choose the colour type with no alpha channel, and the decoder
    // fills in 255 again.
    opaque.SetHasAlpha(false);
    ASSERT_TRUE(WritePngFile(opaque, (dir / "opaque.png").string()));
    Bytes file = ReadFile(dir / "opaque.png");
    EXPECT_EQ(file[25], 2);  // RGB
    std::unique_ptr<Surface> opaqueBack = Decode(file);
    ASSERT_NE(opaqueBack, nullptr);
    EXPECT_FALSE(opaqueBack->HasAlpha());
    EXPECT_EQ(opaqueBack->At(2, 1), 0xff336699u);

    EXPECT_FALSE(WritePngFile(surface, (dir / "missing" / "out.png").string()));
    EXPECT_FALSE(WritePngFile(Surface(), (dir / "empty.png").string()));
    // Refusing an empty surface must not leave a file behind.
    EXPECT_FALSE(fs::exists(dir / "empty.png"));
}

}  // namespace
