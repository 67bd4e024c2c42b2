// The session token of any text at any time: the session only while an "expires_at" of
// decimal digits within 64 bits has not been reached (or without one), else empty; and the
// session hash of any UUID text, a decimal number that ignores the case of ASCII letters.
#include <cctype>
#include <string>
#include <string_view>

#include "bootstrap/SessionToken.h"
#include "json/Lookup.h"
#include "json/Reader.h"
#include "tests/support/FuzzSupport.h"

namespace {

// Digits only, at least one, within 64 bits.
bool ReadMilliseconds(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string Expected(const Bootstrapper::SessionTokenMembers& members, uint64_t nowMs) {
    if (members.expiresAt) {
        uint64_t expires = 0;
        if (!ReadMilliseconds(*members.expiresAt, expires) || nowMs >= expires) return {};
    }
    return members.session.value_or(std::string());
}

bool IsDecimal(const std::string& text) {
    uint64_t ignored = 0;
    return ReadMilliseconds(text, ignored) && (text == "0" || text[0] != '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint64_t nowMs = uint64_t(input.Dword()) << 32 | input.Dword();
    const std::string_view token = input.Rest();

    // The members straight from the input as well: any bytes as the expiry text.
    Bootstrapper::SessionTokenMembers direct;
    const size_t split = token.find('\n');
    direct.expiresAt = std::string(token.substr(0, split));
    if (split != std::string_view::npos) direct.session = std::string(token.substr(split + 1));
    FUZZ_CHECK(Bootstrapper::SessionFromToken(direct, nowMs) == Expected(direct, nowMs));
    FUZZ_CHECK(Bootstrapper::SessionFromToken(direct, UINT64_MAX).empty());

    Bootstrapper::SessionTokenMembers members;
    bool readable = !token.empty();
    if (readable) {
        json::Object object;
        try {
            json::Reader::Read(object, token);
        } catch (const json::Exception&) {
            readable = false;
        }
        std::string text;
        if (readable && json::TryGetString(object, "expires_at", text)) members.expiresAt = text;
        if (readable && json::TryGetString(object, "session", text)) members.session = text;
    }
    const std::string session = Bootstrapper::ParseSessionToken(token, nowMs);
    FUZZ_CHECK(session == (readable ? Expected(members, nowMs) : std::string()));
    // An unexpired session stays so at every earlier time.
    if (!session.empty()) FUZZ_CHECK(Bootstrapper::ParseSessionToken(token, 0) == session);

    const std::string hash = Bootstrapper::SessionHashFromUuid(token);
    FUZZ_CHECK(IsDecimal(hash));
    std::string upper(token);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    FUZZ_CHECK(Bootstrapper::SessionHashFromUuid(upper) == hash);
    return 0;
}
