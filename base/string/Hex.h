#pragma once
#include <cstdint>

// Conversion of 16-byte digests to and from 32 hex digits.
namespace Quillmar::String {

// Writes 32 upper-case hex digits, high digit of each byte first, and a NUL. Returns true;
// false only when out or digest is null.
bool DigestToHex(char out[33], const uint8_t digest[16]);

// Reads a digest from text of exactly 32 characters, two per byte, high digit first. Digits
// 0-9, a-f and A-F have their values; any other character among the 32 counts as 0. Reading
// stops at the NUL: text shorter or longer than 32 characters, or a null pointer, returns
// false and leaves out untouched.
bool DigestFromHex(uint8_t out[16], const char* hex);

}  // namespace Quillmar::String
