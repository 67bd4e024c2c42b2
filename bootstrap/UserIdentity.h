#pragma once
#include <cstddef>
#include <string>

// The user id: a UUID kept per user in the settings store (the registry's stand-in), made on
// first use and sent with the analytics session reports.
namespace Bootstrapper {

// Where the user id lives in the user's settings store.
inline constexpr const char kUserIdKey[] = "Software\\Quillmar Entertainment\\Quillmar Error";
inline constexpr const char kUserIdValue[] = "UserUUID";
// A stored id longer than this is not one of ours and is not read.
inline constexpr size_t kMaxUserIdLength = 64;

// A new UUID in its 36-character text form, upper case ("0F8E3C2A-1B4D-...").
std::string CreateUuidString();

// The stored user id: a string value as it is, a 32-bit number in decimal. False, with text
// empty, when the store, the key or the value cannot be read, for a value of another type and
// for a string longer than kMaxUserIdLength bytes.
bool ReadUserUuid(std::string& text);

// Stores text as the user id (a string value), creating the key when needed. False on any
// failure, the reason left in platform::LastError().
bool WriteUserUuid(const std::string& text);

// The stored user id; when there is none (or it is empty), a new UUID, which is stored for
// later runs. A failed store is ignored: the new id is still returned, and the next call makes
// another. Two processes making one at the same moment each return their own; the last
// write stays.
std::string GetOrCreateUserUuid();

}  // namespace Bootstrapper
