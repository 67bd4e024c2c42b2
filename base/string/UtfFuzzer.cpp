// UTF-8 and UTF-16 conversion of any bytes: valid text round-trips, every result is valid
// UTF-8 (bad bytes become U+FFFD), and no conversion writes past the size it is given.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/string/Utf.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::String;

bool IsSurrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Strict UTF-8: shortest forms up to U+10FFFF. Encoded surrogates pass only when allowed: the
// library writes an unpaired one as its 3-byte form.
bool IsValidUtf8(std::string_view text, bool allowSurrogates) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                       : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                      : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = c << 6 | (next & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[length] || c > 0x10FFFF) return false;
        if (IsSurrogate(c) && !allowSurrogates) return false;
        i += length;
    }
    return true;
}

// Text in a heap block of exactly its size and NUL, so a read past the NUL is seen.
std::unique_ptr<char[]> Terminated(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

std::u16string ToUtf16(const char* text, size_t length) {
    std::vector<char16_t> units(length + 1, u'\0');
    FUZZ_CHECK(Utf8ToUtf16(units.size(), text, units.data()) == 0);
    return std::u16string(units.data());
}

std::string ToUtf8(const std::u16string& units) {
    std::vector<char> bytes(units.size() * 3 + 1, '\0');
    size_t written = 0;
    FUZZ_CHECK(Utf16ToUtf8(-1, bytes.data(), bytes.size(), units.c_str(), &written) == 0);
    FUZZ_CHECK(written == std::strlen(bytes.data()));
    return std::string(bytes.data(), written);
}

// UTF-8 into a destination of every size up to the whole: the units that fit, a pair never
// split, nothing written beyond the capacity.
void CheckShortUtf16(const char* text, const std::u16string& whole, size_t capacity) {
    constexpr char16_t kUntouched = u'\x2A2A';
    std::vector<char16_t> dst(capacity + 1, kUntouched);
    const int result = Utf8ToUtf16(capacity, text, dst.data());
    FUZZ_CHECK(dst[capacity] == kUntouched);
    if (capacity > whole.size()) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(dst[whole.size()] == u'\0' && std::u16string(dst.data()) == whole);
        return;
    }
    FUZZ_CHECK(result == 1);
    size_t fitted = capacity;
    if (fitted > 0 && fitted < whole.size() && whole[fitted - 1] >= 0xD800 &&
        whole[fitted - 1] <= 0xDBFF && whole[fitted] >= 0xDC00 && whole[fitted] <= 0xDFFF) {
        --fitted;
    }
    FUZZ_CHECK(whole.compare(0, fitted, dst.data(), fitted) == 0);
}

// UTF-16 into a destination of the size: a terminated, valid prefix of the whole, its length
// reported.
void CheckShortUtf8(const std::u16string& units, const std::string& whole, size_t size) {
    std::vector<char> dst(size + 1, '*');
    size_t written = 12345;
    const int result = Utf16ToUtf8(-1, dst.data(), size, units.c_str(), &written);
    FUZZ_CHECK(dst[size] == '*');
    if (size == 0) return;
    const std::string text(dst.data());
    FUZZ_CHECK(text.size() < size);
    FUZZ_CHECK(written == text.size());
    FUZZ_CHECK(whole.compare(0, text.size(), text) == 0);
    FUZZ_CHECK(IsValidUtf8(text, true));
    FUZZ_CHECK(result >= 0 && result <= 4);
    FUZZ_CHECK((result == 0) == (text == whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const size_t smallSize = input.Byte();
    const std::string_view rest = input.Rest();

    // The bytes as UTF-8 text, up to their first NUL.
    const std::string_view utf8 = rest.substr(0, rest.find('\0'));
    const std::unique_ptr<char[]> text = Terminated(utf8);
    const std::u16string units = ToUtf16(text.get(), utf8.size());
    const std::string back = ToUtf8(units);
    FUZZ_CHECK(IsValidUtf8(back, true));
    if (IsValidUtf8(utf8, false)) FUZZ_CHECK(back == utf8);
    // Once cleaned, the text is a fixed point.
    FUZZ_CHECK(ToUtf8(ToUtf16(back.c_str(), back.size())) == back);
    CheckShortUtf16(text.get(), units, smallSize <= units.size() + 1 ? smallSize
                                                                     : smallSize % (units.size() + 2));

    // The same bytes as UTF-16 units, up to the first NUL unit: any of them, lone surrogates
    // included, survive the round trip.
    std::u16string wide;
    for (size_t i = 0; i + 1 < rest.size(); i += 2) {
        const char16_t unit = char16_t(uint8_t(rest[i]) | uint8_t(rest[i + 1]) << 8);
        if (unit == 0) break;
        wide += unit;
    }
    const std::string encoded = ToUtf8(wide);
    FUZZ_CHECK(IsValidUtf8(encoded, true));
    FUZZ_CHECK(ToUtf16(encoded.c_str(), encoded.size()) == wide);
    CheckShortUtf8(wide, encoded, smallSize);

    // A counted conversion ends after its count, or at a NUL before.
    if (!wide.empty()) {
        const int count = int(smallSize % (wide.size() + 1));
        std::vector<char> dst(wide.size() * 3 + 2, '*');
        size_t written = 0;
        const int result = Utf16ToUtf8(count, dst.data(), dst.size(), wide.data(), &written);
        const std::string counted(dst.data());
        FUZZ_CHECK(written == counted.size());
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(encoded.compare(0, counted.size(), counted) == 0);
        FUZZ_CHECK(IsValidUtf8(counted, true));
    }

    // The locale's narrow text: the strictly decoded text encoded again when it fits with its
    // NUL, empty otherwise.
    char ansi[kAnsiToUtf8Size];
    std::memset(ansi, '*', sizeof ansi);
    const bool fits = back.size() < kAnsiToUtf8Size;
    FUZZ_CHECK(AnsiToUtf8(ansi, text.get()) == fits);
    FUZZ_CHECK(std::string(ansi) == (fits ? back : std::string()));
    return 0;
}
