/*
 * Wraps the C library's string calls with fixed answers for null pointers, zero sizes and limits,
 * and adds comparison and search that ignore ASCII case. The case-insensitive functions share
 * FoldedCompare, and Find goes through FindBounded. The functions keep no state; only Duplicate
 * allocates, and its caller owns the block.
 */
#include "base/string/String.h"

#include <cstring>

#include "base/memory/Memory.h"

namespace Quillmar::String {
namespace {

// strcmp promises only the sign of its result, so a value such as 5 is brought down to (1) - (0) =
// 1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Compares up to n bytes with ASCII letters folded to lower case, as unsigned bytes.
int FoldedCompare(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The cast makes bytes from 0x80 up sort after ASCII; where char is signed they would be
        // negative and come first.
        unsigned char ca = static_cast<unsigned char>(AsciiToLower(a[i]));
        unsigned char cb = static_cast<unsigned char>(AsciiToLower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        // The bytes are equal here, so one test finds the common end. Calls without a limit depend
        // on it to stop.
        if (ca == 0) return 0;
    }
    return 0;
}

}  // namespace

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

char* Duplicate(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    void* block = nullptr;
    if (!Memory::Alloc(size, 0, &block, "String::Duplicate")) return nullptr;
    std::memcpy(block, text, size);
    return static_cast<char*>(block);
}

size_t Copy(size_t size, char* dst, const char* src) {
    if (size == 0 || dst == nullptr) return 0;
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    // Reads no further than size - 1 bytes, so a long src is not scanned to its end. Size 4 with
    // "abcdef" gives n = 3 and the NUL at index 3. memmove lets the two ranges overlap.
    size_t n = strnlen(src, size - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return n;
}

size_t Append(const char* src, size_t size, char* dst) {
    if (size == 0 || dst == nullptr) return 0;
    // Gives size itself when dst holds no NUL within the buffer; the next line then returns that
    // without writing.
    size_t existing = strnlen(dst, size);
    if (existing >= size - 1 || src == nullptr) return existing;
    // The test above keeps this subtraction from wrapping. Size 6 with "ab" in place leaves room
    // for 3 more bytes.
    size_t n = strnlen(src, size - 1 - existing);
    std::memmove(dst + existing, src, n);
    dst[existing + n] = '\0';
    return existing + n;
}

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool EqualN(const char* a, const char* b, size_t n) {
    return a && b && std::strncmp(a, b, n) == 0;
}

int Compare(const char* a, const char* b) {
    // Must come before the null tests, so that two nulls count as equal.
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return Sign(std::strcmp(a, b));
}

bool EqualI(const char* a, const char* b) {
    // The largest size_t stands for no limit; the comparison ends at the NUL.
    return a && b && FoldedCompare(a, b, static_cast<size_t>(-1)) == 0;
}

bool EqualNI(const char* a, const char* b, size_t n) {
    return a && b && FoldedCompare(a, b, n) == 0;
}

int CompareI(const char* a, const char* b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return FoldedCompare(a, b, static_cast<size_t>(-1));
}

void ToLower(char* text) {
    if (text == nullptr) return;
    for (; *text; ++text) *text = AsciiToLower(*text);
}

const char* FindChar(const char* text, char byte) {
    // strchr would find the terminator when asked for a NUL, so that byte is turned away first.
    if (text == nullptr || byte == '\0') return nullptr;
    return std::strchr(text, byte);
}

const char* FindLastChar(const char* text, char byte) {
    if (text == nullptr || byte == '\0') return nullptr;
    return std::strrchr(text, byte);
}

const char* FindAnyOf(const char* text, ptrdiff_t max, const char* set) {
    if (text == nullptr || set == nullptr || *set == '\0' || max <= 0) return nullptr;
    for (ptrdiff_t i = 0; i < max && text[i] != '\0'; ++i) {
        // The loop has already ruled out a NUL in text, which strchr would match with the end of
        // set.
        if (std::strchr(set, text[i])) return text + i;
    }
    return nullptr;
}

const char* Find(const char* haystack, const char* needle, ptrdiff_t max) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    return FindBounded(max, haystack, needle);
}

const char* FindBounded(ptrdiff_t max, const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    // Tested before max, so an empty needle matches even when max is negative.
    if (*needle == '\0') return haystack;
    if (max <= 0) return nullptr;
    // A match must end within max bytes and before the haystack's NUL.
    size_t span = strnlen(haystack, static_cast<size_t>(max));
    return static_cast<const char*>(memmem(haystack, span, needle, std::strlen(needle)));
}

const char* FindI(ptrdiff_t max, const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    if (*needle == '\0') return haystack;
    size_t needleLength = std::strlen(needle);
    // The sign is checked before the cast, which would turn a negative max into a huge size.
    if (max <= 0 || static_cast<size_t>(max) < needleLength) return nullptr;
    size_t span = strnlen(haystack, static_cast<size_t>(max));
    // Written as a sum because span - needleLength would wrap when the haystack is the shorter
    // one, for example 2 - 3.
    for (size_t p = 0; p + needleLength <= span; ++p) {
        if (FoldedCompare(haystack + p, needle, needleLength) == 0) return haystack + p;
    }
    return nullptr;
}

}  // namespace Quillmar::String
