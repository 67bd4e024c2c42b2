#include "bootstrap/SessionToken.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/TestTools.h"
#include "bootstrap/UserIdentity.h"

namespace Bootstrapper {
namespace {

// ^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$
bool IsUpperCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

TEST(SessionToken, ExpiresAtTheGivenMillisecond) {
    constexpr uint64_t kNow = 1700000000000;  // 2023-11-14, in milliseconds since 1970
    const std::string now = std::to_string(kNow);
    struct Case {
        std::optional<std::string> expiresAt;
        std::optional<std::string> session;
        const char* expected;
    };
    const Case cases[] = {
        {std::to_string(kNow + 1000), "s1", "s1"},  // a second to go
        {std::to_string(kNow + 1), "s1", "s1"},
        {now, "s1", ""},                          // at the expiry
        {std::to_string(kNow - 1000), "s1", ""},  // a second late
        {std::nullopt, "s1", "s1"},               // absent, or not a JSON string: never expires
        {"18446744073709551615", "s1", "s1"},     // 2^64 - 1, far beyond a signed nanosecond time
        {"99999999999999999", "s1", "s1"},        // year 3170000
        {"0", "s1", ""},
        // Not a number of milliseconds that fits: no session at all.
        {"18446744073709551616", "s1", ""},
        {"", "s1", ""},
        {"soon", "s1", ""},
        {"-1000", "s1", ""},
        {"+" + std::to_string(kNow + 1000), "s1", ""},
        {" " + std::to_string(kNow + 1000), "s1", ""},
        {std::to_string(kNow + 1000) + " ", "s1", ""},
        {std::to_string(kNow + 1000) + ".5", "s1", ""},
        {"0x7fffffffffffffff", "s1", ""},
        // No session string: nothing, expired or not.
        {std::to_string(kNow + 1000), std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionFromToken({c.expiresAt, c.session}, kNow), c.expected)
            << (c.expiresAt ? *c.expiresAt : "(no expires_at)");
    }
}

TEST(SessionToken, ClockIsMillisecondsSince1970) {
    // 2020-01-01 and 2200-01-01: a clock in seconds or nanoseconds would fall outside.
    const uint64_t now = CurrentUtcMilliseconds();
    EXPECT_GT(now, 1577836800000u);
    EXPECT_LT(now, 7258118400000u);
}

TEST(SessionToken, HashIsFnv1a64OfTheUpperCasedUuid) {
    std::vector<std::string> uuids;
    std::set<std::string> distinct;
    for (int i = 0; i < 4; ++i) {
        uuids.push_back(CreateUuidString());
        EXPECT_TRUE(IsUpperCaseUuid(uuids.back())) << uuids.back();
        distinct.insert(uuids.back());
    }
    EXPECT_EQ(distinct.size(), uuids.size());
    // The hash is of the upper-cased text, so a lower-case copy hashes the same.
    std::string lower = uuids[0];
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    uuids.push_back(lower);
    uuids.push_back("a");

    // An FNV-1a 64 written here from its published definition, independent of ours.
    const char* script =
        "import sys\n"
        "for text in sys.argv[1:]:\n"
        "    h = 0xcbf29ce484222325\n"
        "    for b in text.upper().encode():\n"
        "        h = ((h ^ b) * 0x100000001b3) % 2**64\n"
        "    print(h)\n";
    std::vector<std::string> argv = {tests::kSystemPython, "-c", script};
    argv.insert(argv.end(), uuids.begin(), uuids.end());
    tests::TempFolder folder;
    const std::string output = folder.Path() + "/hashes.txt";
    ASSERT_EQ(tests::RunTool(argv, output), 0);
    std::istringstream expected(tests::ReadFileText(output));
    for (const std::string& uuid : uuids) {
        std::string hash;
        ASSERT_TRUE(std::getline(expected, hash));
        EXPECT_EQ(SessionHashFromUuid(uuid), hash) << uuid;
    }
    const std::string generated = GenerateSessionHash();
    EXPECT_TRUE(!generated.empty() && generated.size() <= 20 &&
                generated.find_first_not_of("0123456789") == std::string::npos)
        << generated;
    EXPECT_NE(generated, GenerateSessionHash());
}

TEST(ParseSessionToken, ReadsTheJsonTokenAndItsExpiry) {
    struct Case { const char* token; uint64_t nowMs; const char* session; };
    for (const Case& c : {
             Case{"", 0, ""},
             {"not json", 0, ""},
             {R"(["session"])", 0, ""},  // the reader takes objects only
             {R"({"session":"abc"})", 5, "abc"},
             {R"({"session":5})", 5, ""},
             {R"({"expires_at":"1000","session":"s"})", 999, "s"},
             {R"({"expires_at":"1000","session":"s"})", 1000, ""},
             {R"({"expires_at":1000,"session":"s"})", 5000, "s"},  // a number is no expiry
             {R"({"expires_at":"10x","session":"s"})", 0, ""},
             {R"({"session":"a","session":"b"})", 0, ""},  // repeated names are refused
         }) {
        EXPECT_EQ(ParseSessionToken(c.token, c.nowMs), c.session) << c.token << " @" << c.nowMs;
    }
    EXPECT_EQ(ParseSessionToken(R"({"session":"live"})"), "live");
}

}  // namespace
}  // namespace Bootstrapper
