#pragma once
#include <cstddef>
#include <cstdint>

// Conversion between NUL-terminated UTF-8 text and UTF-16 text for the wide-character
// callers.
//
// UTF-8 is decoded strictly: a bad sequence never turns into another character (so
// "\xC0\xAE" can never become '.'). Unpaired surrogates are kept in both directions, as
// their 3-byte forms in UTF-8, so any UTF-16 text survives a round trip.
namespace Quillmar::String {

// Converts UTF-16 to UTF-8. With count < 0 the source is NUL-terminated; otherwise it ends
// after count units, or earlier at a NUL unit. A null src is an empty text.
//
// A high surrogate followed by a low one is one code point; any other surrogate is encoded
// on its own in 3 bytes.
//
// Returns:
//   0  the NUL was reached and written;
//   1  the NUL (or a 1-byte character) did not fit;
//   2, 3, 4  the next character needs that many bytes and did not fit; none of it is written;
//   -1 the count ran out, or its last unit is a high surrogate (which is not written).
//
// Whenever dstSize > 0 the buffer holds a terminated, valid UTF-8 text: when the result is
// not 0 the NUL goes after the bytes written if there is room, else it replaces the last
// whole character. So a counted conversion needs one byte beyond its output to keep all of
// it. bytesWritten, when given, receives the length of the text left in dst, NUL excluded.
int Utf16ToUtf8(int count, char* dst, size_t dstSize, const char16_t* src, size_t* bytesWritten);

// Utf16ToUtf8 of a NUL-terminated src. True when the whole text and its NUL fitted. False
// leaves a terminated text in dst (when size > 0) that may be cut after any whole character.
bool WideToUtf8(char* dst, size_t size, const char16_t* src);

// Converts UTF-8 to UTF-16; dstCapacityUnits counts the NUL. A null src is an empty text.
//
// Each bad sequence becomes one U+FFFD. A sequence is a lead byte and the continuation bytes
// (0x80-0xBF) that follow it, up to the count its lead byte announces; it is bad when it is
// cut short (by any other byte or the NUL, which then starts the next sequence), overlong,
// above U+10FFFF, a 5- or 6-byte form (F8-FF leads), or a continuation byte on its own.
// ASCII bytes are therefore never lost or produced by a bad sequence. Encoded surrogates
// (ED A0 80 - ED BF BF) decode to their single units. Nothing past the NUL is ever read.
//
// Returns 0 when the text and its NUL were written. Returns 1 when the destination is full:
// the output then holds the units that fitted, is not terminated, and a surrogate pair is
// never split.
int Utf8ToUtf16(size_t dstCapacityUnits, const char* src, char16_t* dst);

// A UTF-16 buffer that lives in the object for up to 300 units and on the heap beyond.
// data() always points at a readable unit, so a zero capacity still reads as empty text.
class TempWideString {
public:
    static constexpr uint32_t kInlineUnits = 300;

    TempWideString() { inline_[0] = 0; }
    // Converts text with capacity = its byte length + 1, which always holds the UTF-16 form.
    // When the heap array cannot be had the capacity is 0 and the text empty.
    explicit TempWideString(const char* text);
    ~TempWideString();

    TempWideString(const TempWideString&) = delete;
    TempWideString& operator=(const TempWideString&) = delete;

    // Makes room for count units, dropping the previous content; the new buffer starts as an
    // empty text (when count > 0). False, with capacity 0, when the heap array cannot be had.
    bool Allocate(uint32_t count);

    uint32_t capacity() const { return capacity_; }
    char16_t* data() { return data_; }
    const char16_t* data() const { return data_; }

private:
    void Release();

    uint32_t capacity_ = 0;
    char16_t* data_ = inline_;
    char16_t inline_[kInlineUnits];
};

constexpr size_t kAnsiToUtf8Size = 260;

// Narrow text on Linux is the locale's multibyte text, taken to be UTF-8: it is decoded
// strictly and encoded again, so bytes that are not UTF-8 become U+FFFD. True when the
// result fits the 260 bytes with its NUL; otherwise false with an empty dst. A null text is
// empty.
bool AnsiToUtf8(char dst[kAnsiToUtf8Size], const char* text);

}  // namespace Quillmar::String
