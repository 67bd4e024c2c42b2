#include "bootstrap/SessionToken.h"

#include <charconv>
#include <chrono>

#include "base/hash/Fnv.h"
#include "json/Lookup.h"
#include "json/Reader.h"
#include "bootstrap/UserIdentity.h"

namespace Bootstrapper {

std::string SessionFromToken(const SessionTokenMembers& members, uint64_t nowMs) {
    if (members.expiresAt) {
        const std::string& text = *members.expiresAt;
        // from_chars alone would take a leading minus for an unsigned type as an error but
        // stop silently at trailing bytes; the whole text must be the number.
        uint64_t expiresMs = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, expiresMs);
        if (text.empty() || ec != std::errc() || ptr != end) return {};
        if (nowMs >= expiresMs) return {};
    }
    return members.session.value_or(std::string());
}

std::string ParseSessionToken(std::string_view token, uint64_t nowMs) {
    if (token.empty()) return {};
    json::Object object;
    try {
        json::Reader::Read(object, token);
    } catch (const json::Exception&) {
        return {};
    }
    // Only members that are JSON strings count; TryGetString refuses the rest.
    SessionTokenMembers members;
    std::string text;
    if (json::TryGetString(object, "expires_at", text)) members.expiresAt = text;
    if (json::TryGetString(object, "session", text)) members.session = text;
    return SessionFromToken(members, nowMs);
}

std::string ParseSessionToken(std::string_view token) {
    return ParseSessionToken(token, CurrentUtcMilliseconds());
}

uint64_t CurrentUtcMilliseconds() {
    const auto since1970 = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since1970.count() > 0 ? uint64_t(since1970.count()) : 0;
}

std::string SessionHashFromUuid(std::string_view uuidText) {
    return std::to_string(Quillmar::Hash::Fnv1a64Upper(uuidText.data(), uuidText.size()));
}

std::string GenerateSessionHash() {
    return SessionHashFromUuid(CreateUuidString());
}

}  // namespace Bootstrapper
