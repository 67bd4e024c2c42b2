#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The session hash names one run, and every process it respawns, in analytics and in the
// agent start. It is the session of a token the download service stamped into the setup
// program (CertificateTable.h) while the token has not expired, or else made from a new UUID.
namespace Bootstrapper {

// What a session token's JSON object holds of the two members read. A member that is absent,
// or whose value is not a JSON string, is unset; other members are never looked at.
struct SessionTokenMembers {
    std::optional<std::string> expiresAt;  // "expires_at": decimal milliseconds since 1970 UTC
    std::optional<std::string> session;    // "session"
};

// The token's session, or empty. With an "expires_at" string, the text must be a decimal
// number of milliseconds that fits 64 bits unsigned (digits only) or the result is empty, and
// a token is expired, giving empty, once nowMs has reached it. Without one it never expires.
// Compared as unsigned milliseconds since 1970, so no expiry is too late to represent.
std::string SessionFromToken(const SessionTokenMembers& members, uint64_t nowMs);

// The session of a token text: empty for an empty token, for text the JSON reader refuses,
// and as SessionFromToken says (nowMs defaults to the current UTC time).
std::string ParseSessionToken(std::string_view token);
std::string ParseSessionToken(std::string_view token, uint64_t nowMs);

// The current UTC time as milliseconds since 1970-01-01 00:00; 0 for a clock set before then.
uint64_t CurrentUtcMilliseconds();

// The session hash of a UUID text: the 64-bit FNV-1a hash of the text upper-cased (ASCII
// letters only), in decimal.
std::string SessionHashFromUuid(std::string_view uuidText);

// SessionHashFromUuid of a new UUID (CreateUuidString): a fresh session.
std::string GenerateSessionHash();

}  // namespace Bootstrapper
