/*
 * Checks the UTF-8 and UTF-16 conversions against fixed tables of inputs with exact results, and
 * against iconv as an independent converter. Whole texts go through Decode and Encode, which size
 * the destination for the worst case, expect result 0 and hand back a string, so the tests using
 * them speak only about content. Short destinations, counts and null arguments are tested by
 * calling the library directly, mostly on buffers prefilled with a marker that shows what was
 * written. The tests share helpers but no state, so they can run in any order.
 */
#include "base/string/Utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmar::String {
namespace {

// glibc's converter, the outside reference. error is 0 on success, else errno.
struct IconvResult {
    int error = 0;
    // What was converted before the end or before the error, so it is only a partial text when
    // error is set.
    std::string bytes;
};

// Converts the whole input in one call. Naming UTF-16LE rather than UTF-16 keeps a byte order mark
// out of the output, so the bytes compare directly with the units of a little-endian host.
IconvResult Iconv(const char* to, const char* from, const void* data, size_t size) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    IconvResult result;
    // Ample for both directions: an ASCII byte doubles into a UTF-16 unit, and a 2-byte unit grows
    // to at most 3 bytes of UTF-8. A full output buffer therefore never shows up as an error.
    std::string out(size * 4 + 16, '\0');
    char* in = const_cast<char*>(static_cast<const char*>(data));
    size_t inLeft = size;
    char* outPtr = out.data();
    size_t outLeft = out.size();
    // errno is taken at once, because iconv_close may change it.
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) result.error = errno;
    iconv_close(cd);
    // iconv lowers outLeft by what it writes, so the difference is the length of the output.
    out.resize(out.size() - outLeft);
    result.bytes = std::move(out);
    return result;
}

// Reinterprets little-endian bytes as units, for example E9 00 as U+00E9 on a little-endian host.
// memcpy avoids any demand on the alignment of the byte string.
std::u16string UnitsOf(const std::string& utf16le) {
    std::u16string units(utf16le.size() / 2, u'\0');
    std::memcpy(units.data(), utf16le.data(), units.size() * 2);
    return units;
}

// Decodes text held in a heap block of exactly its size, so that ASan sees any read past
// the NUL.
std::u16string Decode(std::string_view text) {
    auto src = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(src.get(), text.data(), text.size());
    src[text.size()] = 0;
    // One unit per byte plus the NUL is enough: 1 to 3 bytes give one unit, 4 bytes give two, and
    // a bad sequence of at least one byte gives one U+FFFD. The '?' fill means that a NUL found
    // later was written by the conversion.
    std::vector<char16_t> dst(text.size() + 1, u'?');
    EXPECT_EQ(Utf8ToUtf16(dst.size(), src.get(), dst.data()), 0);
    return std::u16string(dst.data());
}

std::string Encode(const std::u16string& text) {
    // Three bytes per unit is the worst case: a lone unit takes up to 3, while a surrogate pair
    // takes 4 for its two units. The extra byte is for the NUL.
    std::string dst(text.size() * 3 + 1, '?');
    size_t written = 0;
    EXPECT_EQ(Utf16ToUtf8(-1, dst.data(), dst.size(), text.c_str(), &written), 0);
    // The text is cut by the reported length, not by its NUL, so a wrong count shows up as a wrong
    // text.
    dst.resize(written);
    return dst;
}

std::string Hex(std::string_view bytes) {
    std::string out;
    // Two digits, the space and the NUL.
    char piece[4];
    // Reading the bytes as unsigned matters: a negative char would be widened with its sign and
    // 0x80 would print as FFFFFF80, cut to fit the piece.
    for (unsigned char b : bytes) {
        std::snprintf(piece, sizeof piece, "%02X ", b);
        out += piece;
    }
    return out;
}

// Every code point once, surrogate pairs for the supplementary planes.
std::u16string AllScalarValues() {
    std::u16string text;
    // Starts at 1 because a zero unit would end the text for the NUL-terminated conversions.
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            text += static_cast<char16_t>(cp);
        } else {
            // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D and its low ten bits
            // 0x200 give DE00.
            text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return text;
}

TEST(UtfRoundTrip, EveryScalarValueMatchesIconvBothWays) {
    const std::u16string text = AllScalarValues();
    const std::string utf8 = Encode(text);

    IconvResult reference = Iconv("UTF-8", "UTF-16LE", text.data(), text.size() * 2);
    ASSERT_EQ(reference.error, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two texts
    // of several megabytes.
    EXPECT_TRUE(utf8 == reference.bytes) << "UTF-8 differs from iconv's";

    EXPECT_TRUE(Decode(utf8) == text) << "round trip differs";
    // Feeding our own output to iconv checks the encoder without relying on our decoder, which
    // could share the same mistake.
    reference = Iconv("UTF-16LE", "UTF-8", utf8.data(), utf8.size());
    ASSERT_EQ(reference.error, 0);
    EXPECT_TRUE(UnitsOf(reference.bytes) == text) << "iconv reads our UTF-8 differently";
}

TEST(UtfRoundTrip, EveryUnpairedSurrogateKeepsItsUnit) {
    // Lows first, then highs: no high is ever followed by a low, so each stands alone. The
    // last high meets the NUL.
    std::u16string text;
    for (char16_t u = 0xDC00; u <= 0xDFFF; ++u) text += u;
    for (char16_t u = 0xD800; u <= 0xDBFF; ++u) text += u;

    const std::string utf8 = Encode(text);
    ASSERT_EQ(utf8.size(), text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned u = text[i];
        // For D800 this gives ED A0 80: the top four bits 0xD, then 0x20, then 0, each joined to
        // its marker bits.
        const char expected[3] = {char(0xE0 | (u >> 12)), char(0x80 | ((u >> 6) & 0x3F)),
                                  char(0x80 | (u & 0x3F))};
        ASSERT_EQ(utf8.compare(i * 3, 3, expected, 3), 0) << std::hex << u;
    }
    EXPECT_TRUE(Decode(utf8) == text);
}

// With a NUL-terminated source the high surrogate is known to be unpaired once the NUL is seen, so
// it is written in 3 bytes after the 'A'. A counted source ending in one gives -1 instead, as a
// row of the next test shows.
TEST(Utf16ToUtf8, UnpairedHighSurrogateBeforeNul) {
    const char16_t src[] = {u'A', 0xD800, 0};
    char dst[16];
    size_t written = 99;
    EXPECT_EQ(Utf16ToUtf8(-1, dst, sizeof dst, src, &written), 0);
    EXPECT_STREQ(dst, "A\xED\xA0\x80");
    EXPECT_EQ(written, 4u);
}

TEST(Utf16ToUtf8, ResultCodesAndWhatIsLeft) {
    struct Case {
        std::u16string src;
        int count;
        size_t dstSize;
        int result;
        const char* text;  // what dst holds afterwards
    };
    // In the row with 'A' and U+00E9 in 2 bytes, one byte is left after the 'A' but two are
    // needed, so the result is 2 and the NUL takes the free byte. In the last row the first high
    // surrogate meets another high and stands alone in 3 bytes, the second pairs up as U+10FFFF in
    // 4, and the NUL fills the eighth byte.
    const Case cases[] = {
        {u"A", -1, 2, 0, "A"},
        {u"A", -1, 1, 1, ""},  // 'A' fits, the NUL does not: 'A' gives way to it
        {u"AB", -1, 2, 1, "A"},
        {u"", -1, 1, 0, ""},
        {u"\u00E9", -1, 3, 0, "\xC3\xA9"},
        {u"A\u00E9", -1, 2, 2, "A"},
        {u"A\u20AC", -1, 3, 3, "A"},
        {u"A\u20AC", -1, 4, 1, "A"},  // the 3 bytes fit, then the NUL takes their place
        {u"A\U0001F600", -1, 4, 4, "A"},
        {u"\U0001F600", -1, 5, 0, "\xF0\x9F\x98\x80"},
        {u"AB", 1, 8, -1, "A"},
        {u"AB", 2, 2, -1, "A"},  // a counted conversion needs a byte for the NUL too
        {u"AB", 0, 8, -1, ""},
        {std::u16string(u"A\0B", 3), 3, 8, 0, "A"},
        {u"A\xD800", 2, 8, -1, "A"},  // high surrogate as the last counted unit
        {u"\U00010000", 2, 8, -1, "\xF0\x90\x80\x80"},
        {u"\xDC00", -1, 4, 0, "\xED\xB0\x80"},
        {u"\xDBFF\xDBFF\xDFFF", -1, 8, 0, "\xED\xAF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        std::string dst(c.dstSize, '#');
        // Starts at a value no row expects, so a count that was never stored is noticed.
        size_t written = 99;
        EXPECT_EQ(Utf16ToUtf8(c.count, dst.data(), dst.size(), c.src.data(), &written), c.result)
            << Hex(c.text) << "size " << c.dstSize;
        EXPECT_STREQ(dst.c_str(), c.text) << "size " << c.dstSize;
        EXPECT_EQ(written, std::strlen(c.text));
    }
}

// With size 0 nothing can be stored, yet the result still tells what the next character needed: 1
// for the NUL of an empty text, 2 for U+00E9.
TEST(Utf16ToUtf8, EmptyDestinationAndNullArguments) {
    size_t written = 99;
    EXPECT_EQ(Utf16ToUtf8(-1, nullptr, 0, u"", &written), 1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Utf16ToUtf8(-1, nullptr, 0, u"\u00E9", nullptr), 2);
    char dst[4] = "xyz";
    // A null source counts as reaching the NUL, so the result is 0 and not -1 even though a count
    // of 5 is given.
    EXPECT_EQ(Utf16ToUtf8(5, dst, sizeof dst, nullptr, &written), 0);
    EXPECT_STREQ(dst, "");
}

TEST(UtfWideToUtf8, FalseLeavesACutTerminatedText) {
    char dst[8];
    EXPECT_TRUE(WideToUtf8(dst, sizeof dst, u"abc\u00E9"));
    EXPECT_STREQ(dst, "abc\xC3\xA9");
    // The text needs 5 bytes and its NUL a sixth. U+00E9 fills the last two bytes, then is removed
    // whole to make room for the NUL, leaving "abc".
    EXPECT_FALSE(WideToUtf8(dst, 5, u"abc\u00E9"));
    EXPECT_STREQ(dst, "abc");
}

// Each case is also run through iconv, unless it holds an encoded surrogate (which iconv
// refuses and we keep on purpose).
TEST(Utf8ToUtf16, StrictDecoding) {
    struct Case {
        std::string_view src;
        std::u16string_view expected;
        // Whether iconv must accept src; not consulted in rows marked surrogate, which skip iconv.
        bool valid;
        bool surrogate = false;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\xBF"
    // followed directly by b would be read as one longer escape. In F0 9F 98 E2 82 AC the lead
    // announces three continuation bytes, E2 cuts it short after two, and E2 then starts a good
    // sequence, giving U+FFFD and U+20AC.
    const Case cases[] = {
        {"\xC0\xAE", u"\uFFFD", false},  // an overlong '.' must never become one
        {"..\xC0\xAF", u"..\uFFFD", false},
        {"\xC1\xBF", u"\uFFFD", false},
        {"\xE0\x80\xAE", u"\uFFFD", false},
        {"\xE0\x9F\xBF", u"\uFFFD", false},
        {"\xF0\x80\x80\xAF", u"\uFFFD", false},
        {"\xF0\x8F\xBF\xBF", u"\uFFFD", false},
        {"\x80", u"\uFFFD", false},
        {"\xBF", u"\uFFFD", false},
        {"a\x80\xBF"
         "b",
         u"a\uFFFD\uFFFDb", false},
        {"\xC3", u"\uFFFD", false},
        {"\xE2\x82", u"\uFFFD", false},
        {"\xF0\x9F\x98", u"\uFFFD", false},
        {"\xE2\x82"
         "A",
         u"\uFFFDA", false},
        {"\xC3\xC3\xA9", u"\uFFFD\u00E9", false},
        {"\xF0\x9F\x98\xE2\x82\xAC", u"\uFFFD\u20AC", false},
        {"\xF4\x90\x80\x80", u"\uFFFD", false},
        {"\xF7\xBF\xBF\xBF", u"\uFFFD", false},
        {"\xF8\x88\x80\x80\x80", u"\uFFFD", false},
        {"\xFB\xBF\xBF\xBF\xBF"
         "x",
         u"\uFFFDx", false},
        {"\xFC\x84\x80\x80\x80\x80", u"\uFFFD", false},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", u"\uFFFD", false},
        {"\xFE", u"\uFFFD", false},
        {"\xFF", u"\uFFFD", false},
        {"\xFE\xFF"
         "/",
         u"\uFFFD\uFFFD/", false},
        {"\x7F", u"\u007F", true},
        {"\xC2\x80", u"\u0080", true},
        {"\xDF\xBF", u"\u07FF", true},
        {"\xE0\xA0\x80", u"\u0800", true},
        {"\xEF\xBF\xBD", u"\uFFFD", true},
        {"\xEF\xBF\xBF", u"\uFFFF", true},
        {"\xF0\x90\x80\x80", u"\U00010000", true},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        {"\xED\x9F\xBF", u"\uD7FF", true},
        {"\xED\xA0\x80", u"\xD800", true, true},
        {"\xED\xBF\xBF", u"\xDFFF", true, true},
        {"\xED\xA0\x80\xED\xB0\x80", u"\xD800\xDC00", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Decode(c.src) == c.expected) << Hex(c.src);
        if (c.surrogate) continue;
        const IconvResult reference = Iconv("UTF-16LE", "UTF-8", c.src.data(), c.src.size());
        if (c.valid) {
            EXPECT_EQ(reference.error, 0) << Hex(c.src);
            EXPECT_TRUE(UnitsOf(reference.bytes) == c.expected) << Hex(c.src);
        } else {
            // iconv reports EINVAL when the input ends inside a sequence, as with E2 82, and
            // EILSEQ for bytes that can't be valid.
            EXPECT_TRUE(reference.error == EILSEQ || reference.error == EINVAL)
                << Hex(c.src) << " iconv error " << reference.error;
        }
    }
}

// Random bytes around ASCII runs of every length, so the 8-byte ASCII path meets bad
// sequences at every offset. Whatever iconv accepts must come out the same; and no bad
// sequence may hide or invent an ASCII character.
TEST(Utf8ToUtf16, RandomBytesAgreeWithIconvAndKeepAscii) {
    // The fixed seed makes a failing round repeat in the next run of the same build.
    std::mt19937 rng(12345);
    // Five chars hold the longest piece, 4 bytes, and its NUL. Neighbouring pieces can join when
    // the run between them is empty: E2 82 followed by 80 is a valid character. That is why iconv,
    // not the piece, decides whether a text is good.
    const char pieces[][5] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC0",
                              "\xE2\x82", "\xF4\x90",     "\xED\xA0\x80",     "\xFF", "/"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int parts = 1 + int(rng() % 4);
        for (int k = 0; k < parts; ++k) {
            // Runs of 0 to 19 letters put the next piece before, inside and after the 8-byte
            // blocks.
            text.append(rng() % 20, char('a' + rng() % 26));
            text += pieces[rng() % std::size(pieces)];
        }
        const std::u16string ours = Decode(text);

        std::string asciiIn, asciiOut;
        for (char b : text)
            if (static_cast<unsigned char>(b) < 0x80) asciiIn += b;
        for (char16_t u : ours)
            if (u < 0x80) asciiOut += char(u);
        ASSERT_EQ(asciiOut, asciiIn) << Hex(text);

        const IconvResult reference = Iconv("UTF-16LE", "UTF-8", text.data(), text.size());
        if (reference.error == 0) {
            ASSERT_TRUE(UnitsOf(reference.bytes) == ours) << Hex(text);
        } else if (text.find("\xED\xA0\x80") == std::string::npos) {
            // No piece encodes U+FFFD itself, so finding one proves that a bad sequence was
            // replaced. Texts with ED A0 80 are left out, since iconv may have refused them for
            // that alone while we keep it as D800.
            ASSERT_NE(ours.find(u'\uFFFD'), std::u16string::npos) << Hex(text);
        }
    }
}

TEST(Utf8ToUtf16, FullDestination) {
    struct Case {
        const char* src;
        size_t capacity;
        int result;
        // The units expected at the front of dst, including the NUL when the result is 0.
        std::u16string_view written;
    };
    const Case cases[] = {
        {"", 0, 1, u""},
        {"", 1, 0, std::u16string_view(u"\0", 1)},
        {"AB", 2, 1, u"AB"},
        {"AB", 3, 0, std::u16string_view(u"AB\0", 3)},
        {"\xF0\x9F\x98\x80", 1, 1, u""},  // a pair is never split
        {"\xF0\x9F\x98\x80", 2, 1, u"\U0001F600"},
        {"A\xC0\xAE", 2, 1, u"A\uFFFD"},
        {"A\xC0\xAE", 1, 1, u"A"},
    };
    for (const Case& c : cases) {
        // One unit more than the capacity passed on, so there is a marker to look at even when the
        // destination is filled.
        std::vector<char16_t> dst(c.capacity + 1, u'#');
        EXPECT_EQ(Utf8ToUtf16(c.capacity, c.src, dst.data()), c.result) << Hex(c.src);
        EXPECT_TRUE(std::u16string_view(dst.data(), c.written.size()) == c.written) << Hex(c.src);
        // The first unit after the expected ones must be untouched. This catches a write past the
        // capacity, a terminator added to a full destination, and half a pair: with capacity 1 the
        // emoji must leave dst[0] as it was.
        EXPECT_EQ(dst[c.written.size()], u'#') << Hex(c.src);
    }
    char16_t one = u'#';
    EXPECT_EQ(Utf8ToUtf16(1, nullptr, &one), 0);
    EXPECT_EQ(one, 0);
}

// The 8-unit ASCII path near the end of the text and of the destination, with blocks of
// exactly their size so ASan sees any overrun.
TEST(Utf8ToUtf16, AsciiRunsAtEveryLengthAndCapacity) {
    for (size_t length = 0; length <= 40; ++length) {
        auto src = std::make_unique<char[]>(length + 1);
        // Each position gets its own character, '!' up to 'H', so a block copied to the wrong
        // place can't go unnoticed.
        for (size_t i = 0; i < length; ++i) src[i] = char('!' + i);
        src[length] = 0;
        for (size_t capacity = 0; capacity <= length + 1; ++capacity) {
            auto dst = std::make_unique<char16_t[]>(capacity);
            ASSERT_EQ(Utf8ToUtf16(capacity, src.get(), dst.get()), capacity > length ? 0 : 1);
            for (size_t i = 0; i < capacity; ++i) {
                // When capacity is length + 1 the last pass compares the NUL as well, because
                // src[length] is 0.
                ASSERT_EQ(dst[i], char16_t(src[i])) << length << " " << capacity;
            }
        }
    }
}

bool IsInside(const void* p, const void* object, size_t size) {
    // Compared as integers, since ordering pointers into unrelated objects has no specified
    // result.
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(object);
    return a >= b && a < b + size;
}

TEST(UtfTempWideString, InlineUpTo300UnitsThenHeap) {
    for (size_t length : {size_t{0}, size_t{299}, size_t{300}, size_t{301}, size_t{5000}}) {
        const std::string text(length, 'q');
        TempWideString wide(text.c_str());
        EXPECT_EQ(wide.capacity(), length + 1);
        // 299 characters need 300 units and stay in the object; 300 characters need 301 and go to
        // the heap.
        EXPECT_EQ(IsInside(wide.data(), &wide, sizeof wide), length + 1 <= 300) << length;
        EXPECT_TRUE(std::u16string_view(wide.data()) == std::u16string(length, u'q'));
    }
    TempWideString fromNull(nullptr);
    EXPECT_EQ(fromNull.capacity(), 1u);
    EXPECT_EQ(fromNull.data()[0], 0);

    // Capacity follows bytes, not units.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
    TempWideString wide(accents.c_str());
    // 150 characters of 2 bytes make 300 bytes, so the capacity is 301 and on the heap, although
    // 151 units would hold the result.
    EXPECT_EQ(wide.capacity(), 301u);
    EXPECT_TRUE(std::u16string_view(wide.data()) == std::u16string(150, u'\u00E9'));
}

TEST(UtfTempWideString, AllocateMovesBetweenInlineAndHeap) {
    TempWideString wide;
    EXPECT_EQ(wide.capacity(), 0u);
    EXPECT_EQ(wide.data()[0], 0);
    struct Step {
        uint32_t count;
        bool inlined;
    };
    // The steps go from inline to heap, heap to larger heap, back to inline, to zero and to the
    // heap again. The first element names Step because the list's type can't be deduced from bare
    // braces.
    for (const Step& s :
         {Step{300, true}, {301, false}, {100000, false}, {10, true}, {0, true}, {4000, false}}) {
        ASSERT_TRUE(wide.Allocate(s.count));
        EXPECT_EQ(wide.capacity(), s.count);
        EXPECT_EQ(IsInside(wide.data(), &wide, sizeof wide), s.inlined) << s.count;
        // The loop below leaves each buffer full of 'x', so this shows that Allocate empties a
        // reused inline buffer: the step of 10 returns to the one filled by the step of 300. With
        // count 0 the unit must still be readable.
        EXPECT_EQ(wide.data()[0], 0);
        // The whole capacity is usable (ASan checks the heap array's size).
        for (uint32_t i = 0; i < s.count; ++i) wide.data()[i] = u'x';
    }
}

TEST(UtfAnsiToUtf8, StrictRoundTripWithin260Bytes) {
    struct Case {
        std::string src;
        bool ok;
        std::string expected;
    };
    // U+FFFD takes 3 bytes where the bad byte took 1, so the result's size decides, not the
    // source's: 256 + 3 bytes and the NUL fill the 260 exactly. In the last row c_str() begins
    // with a NUL, so the text is empty.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"a\xC0\xAE"
         "b\xFF",
         true,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {std::string(259, 'x'), true, std::string(259, 'x')},
        {std::string(260, 'x'), false, ""},
        {std::string(257, 'x') + "\x80", false, ""},  // grows to 260 bytes
        {std::string(256, 'x') + "\x80", true, std::string(256, 'x') + "\xEF\xBF\xBD"},
        {std::string(300, 'x').insert(0, 1, '\0'), true, ""},
    };
    for (const Case& c : cases) {
        char dst[kAnsiToUtf8Size];
        // With no NUL in the fill, the string read back below ends only where the call put a
        // terminator, on failure too.
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(AnsiToUtf8(dst, c.src.c_str()), c.ok) << c.src.size();
        EXPECT_EQ(std::string(dst), c.expected) << c.src.size();
    }
    // Starts non-empty so that the empty text must come from the call.
    char dst[kAnsiToUtf8Size] = "#";
    EXPECT_TRUE(AnsiToUtf8(dst, nullptr));
    EXPECT_STREQ(dst, "");
}

}  // namespace
}  // namespace Quillmar::String
