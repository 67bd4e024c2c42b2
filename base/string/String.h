#pragma once
#include <cstddef>

// Null-safe, size-bounded operations on NUL-terminated UTF-8 text.
//
// Sizes are buffer sizes in bytes, the terminating NUL included. A null text pointer is
// treated as absent, never as an error. Every bounded copy terminates its output when the
// buffer has room for at least one byte; Copy and Append cut text that does not fit (their
// results tell), while the path operations in Path.h refuse to.
//
// Case-insensitive operations fold ASCII letters only, so results never depend on the
// process locale.
namespace Quillmar::String {

constexpr char AsciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Length in bytes; 0 for null.
size_t Length(const char* text);

// Copies at most size - 1 bytes and terminates. A null src gives an empty text and 0.
// Returns the number of bytes copied; 0 when size is 0 or dst is null.
size_t Copy(size_t size, char* dst, const char* src);

// Appends src after the text already in dst, within size - 1 bytes, and terminates.
// Nothing is appended when the existing text already fills the buffer. Returns the
// resulting length.
size_t Append(const char* src, size_t size, char* dst);

// Byte-wise equality; false when either is null.
bool Equal(const char* a, const char* b);
// Equality of the first n bytes (or up to an earlier common end); false when either is null.
bool EqualN(const char* a, const char* b, size_t n);
// -1, 0 or 1 in unsigned byte order; the same pointer is 0, a null a is -1, a null b is 1.
int Compare(const char* a, const char* b);

bool EqualI(const char* a, const char* b);
bool EqualNI(const char* a, const char* b, size_t n);
int CompareI(const char* a, const char* b);

// A copy of text in a new block of the allocator chain (tag "String::Duplicate"), for
// Memory::Free. Null for a null text and when the block cannot be had.
char* Duplicate(const char* text);

// Lower-cases ASCII letters in place.
void ToLower(char* text);

// First occurrence of byte; null when absent, for the NUL byte, or for null text.
const char* FindChar(const char* text, char byte);
// Last occurrence of byte; null when absent.
const char* FindLastChar(const char* text, char byte);
// First position within max bytes whose byte is in set; null when none, when text or set
// is null or empty, or when max <= 0.
const char* FindAnyOf(const char* text, ptrdiff_t max, const char* set);

// FindBounded when both texts are given, else null.
const char* Find(const char* haystack, const char* needle, ptrdiff_t max);
// An empty needle matches at the start. Tries start positions while the haystack lasts,
// at most max - Length(needle) + 1 of them (none when that is negative); null when absent.
const char* FindBounded(ptrdiff_t max, const char* haystack, const char* needle);
// FindBounded without case.
const char* FindI(ptrdiff_t max, const char* haystack, const char* needle);

// Mutable-text forms of the searches above, for callers that edit what they find.
inline char* FindChar(char* text, char byte) {
    return const_cast<char*>(FindChar(static_cast<const char*>(text), byte));
}
inline char* FindLastChar(char* text, char byte) {
    return const_cast<char*>(FindLastChar(static_cast<const char*>(text), byte));
}

}  // namespace Quillmar::String
