// The rules every translated table keeps. Some texts are printf formats at run time (the unit
// texts, "Installing_App", "Install_Space_Requirements"), so a changed conversion is a crash,
// not a typo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TextTableData.h"
#include "base/string/Printf.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int length = 0;
        uint32_t point = 0;
        if (byte < 0x80) {
            length = 1;
            point = byte;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            // C0 and C1 are refused as first bytes, since they could only begin overlong forms of
            // ASCII. Starting at C2 also means a two-byte point is at least 0x80, so the range
            // check below needs no case for it.
            length = 2;
            point = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            point = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            point = byte & 0x07;
        } else {
            return false;
        }
        // Comes before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused without reading past it.
        if (i + length > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For C3 9F the first byte leaves 0x03 and the
            // second 0x1F, giving 0xDF, the letter ß.
            point = point << 6 | (next & 0x3F);
        }
        // The first byte alone cannot rule these out: ED A0 80 is well formed by its bit patterns
        // but yields 0xD800, a surrogate.
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

// Each '%' and what follows it up to its conversion letter; a '%' that reaches no letter
// counts with the character after it, so a stray one never matches a real conversion.
std::vector<std::string> Conversions(std::string_view text) {
    // The order of the conversions is kept, unlike that of the placeholders below, because printf
    // arguments are matched by position and two swapped conversions would read the wrong ones.
    std::vector<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        size_t end = i + 1;
        while (end < text.size() &&
               std::string_view("-+ #0123456789.$").find(text[end]) != std::string_view::npos) {
            ++end;
        }
        const bool letter =
            end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') ||
                                  (text[end] >= 'A' && text[end] <= 'Z') || text[end] == '%');
        // In "(%d%)" the second '%' is followed by ')', so it is recorded as "%)", which differs
        // from the "%%" of a correct text. At the end of the text, as in "100 %", the '%' is
        // recorded alone.
        const size_t stop = letter ? end + 1 : std::min(i + 2, text.size());
        found.emplace_back(text.substr(i, stop - i));
        // The loop's own increment then lands just after the conversion, so the second '%' of "%%"
        // is not taken for the start of another one.
        i = stop - 1;
    }
    return found;
}

// "{name}" and "{name:suffix}" tokens, sorted.
std::vector<std::string> Placeholders(std::string_view text) {
    std::vector<std::string> found;
    for (size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
        const size_t close = text.find('}', open);
        // With no closing brace after this opening one, a later opening brace cannot have one
        // either.
        if (close == std::string_view::npos) break;
        found.emplace_back(text.substr(open, close - open + 1));
    }
    // A translation may move the tokens to suit its grammar, so only which tokens occur, and how
    // often, is compared.
    std::sort(found.begin(), found.end());
    return found;
}

// Counts occurrences that do not overlap. The part must not be empty: the search would then never
// move on.
size_t Count(std::string_view text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Case counts: "VELMORA" is kept as "VELMORA", "Velmora" as "Velmora".
constexpr std::string_view kProductNames[] = {"Velmora",  "VELMORA",  "Vastmoor",   "Morthane",
                                              "Zephrane", "Quorlith", "Brindlemark"};

// The parameter is a language number, used both for the tables and for kLanguageCodes. Number 0 is
// English itself, which is then compared with its own table.
class EveryLanguage : public ::testing::TestWithParam<int> {
protected:
    const TextTables::Table& English() const { return LocalizedTables().Language(0); }
    const TextTables::Table& Translated() const { return LocalizedTables().Language(GetParam()); }
    // The current language is shared by the whole process, so a test that switches it must not
    // leave it to the next one.
    void TearDown() override { SelectLocaleByName("enUS"); }
};

TEST_P(EveryLanguage, HasExactlyTheEnglishKeys) {
    // English is the yardstick for the other languages, so its own size is first checked against
    // the generated count.
    ASSERT_EQ(English().size(), static_cast<size_t>(Generated::kTextKeyCount));
    EXPECT_EQ(Translated().size(), English().size());
    for (const auto& [key, text] : English()) {
        // With equal sizes, finding each English key also proves that the translation has no extra
        // ones.
        EXPECT_TRUE(Translated().count(key)) << key;
    }
}

TEST_P(EveryLanguage, KeepsConversionsPlaceholdersLineBreaksAndNames) {
    for (const auto& [key, english] : English()) {
        const auto found = Translated().find(key);
        if (found == Translated().end()) continue;  // reported above
        const std::string_view text = found->second;
        EXPECT_FALSE(text.empty()) << key;
        EXPECT_TRUE(IsValidUtf8(text)) << key;
        EXPECT_EQ(Conversions(text), Conversions(english)) << key << ": " << text;
        EXPECT_EQ(Placeholders(text), Placeholders(english)) << key << ": " << text;
        // The searched text is two characters, a backslash and an 'n', not a line feed.
        EXPECT_EQ(Count(text, "\\n"), Count(english, "\\n")) << key << ": " << text;
        for (std::string_view name : kProductNames) {
            EXPECT_EQ(Count(text, name), Count(english, name))
                << key << " " << name << ": " << text;
        }
    }
}

TEST_P(EveryLanguage, LinksCarryTheLanguagesOwnCode) {
    const std::string_view code = kLanguageCodes[GetParam()];
    EXPECT_EQ(std::string(LocalizedTables().Find(GetParam(), "URL_Learn_More")),
              std::string("https://") + Generated::kWebRedirectHost + "/App/" + std::string(code) +
                  "/setup/learn-more");
    EXPECT_STREQ(LocalizedTables().Find(GetParam(), "URL_EULA"), Generated::kWebSiteUrl);
}

TEST_P(EveryLanguage, FormatTextsFormatTheirArguments) {
    // LocalizedText and FormatByteSize take no language argument; they follow the current
    // language, so it has to be set before either is called.
    SelectLocaleByName(kLanguageCodes[GetParam()]);
    char out[512];

    // The temporary string lives until the whole expression ends, so its c_str() stays valid
    // during the Printf call.
    ASSERT_GT(
        Quillmar::String::Printf(out, sizeof out, LocalizedText("Installing_App").c_str(), 42), 0u);
    // Finding "42%" proves two things at once: the number was filled in, and "%%" came out as a
    // single percent sign.
    EXPECT_NE(std::string_view(out).find("42%"), std::string_view::npos) << out;

    ASSERT_GT(Quillmar::String::Printf(out, sizeof out,
                                       LocalizedText("Install_Space_Requirements").c_str(),
                                       "<first>", "<second>"),
              0u);
    const std::string_view space(out);
    // A missing "<first>" gives npos and fails here, but a missing "<second>" would pass, as npos
    // is greater than any position. The next check covers that case.
    EXPECT_LT(space.find("<first>"), space.find("<second>")) << out;
    EXPECT_NE(space.find("<second>"), std::string_view::npos) << out;

    // The decimal comma belongs to deDE, esES, frFR, itIT, plPL and ruRU only.
    const std::string_view comma[] = {"deDE", "esES", "frFR", "itIT", "plPL", "ruRU"};
    const bool usesComma = std::find(std::begin(comma), std::end(comma),
                                     kLanguageCodes[GetParam()]) != std::end(comma);
    // The sizes cover the number shapes: no decimals, two decimals, one decimal, and more than
    // three digits before the mark. The last one is 1234.57 terabytes and shows as "1234", there
    // being no larger unit.
    for (uint64_t bytes :
         {uint64_t{999}, uint64_t{1536000}, uint64_t{12345678901}, uint64_t{1234567890123456}}) {
        const std::string size = FormatByteSize(bytes);
        const std::string_view number = bytes == 999           ? "999"
                                        : bytes == 1536000     ? (usesComma ? "1,54" : "1.54")
                                        : bytes == 12345678901 ? (usesComma ? "12,3" : "12.3")
                                                               : "1234";
        EXPECT_NE(size.find(number), std::string::npos) << bytes << ": " << size;
        // A '%' left in the result would mean that the unit text's conversion was not filled in.
        EXPECT_EQ(size.find('%'), std::string::npos) << bytes << ": " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, EveryLanguage, ::testing::Range(0, kLanguageCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names each instance by its language code, so a failure shows the
                             // language and not a bare index. GoogleTest allows only letters,
                             // digits and underscores in such a name.
                             return std::string(kLanguageCodes[info.param]);
                         });

// The helpers above decide what the language tests can notice, so each is tried on a pair that
// must differ or a text that must be refused, and on one that must pass.
TEST(TranslationRules, CatchTheMistakesTheyAreFor) {
    // The checks themselves, on texts a careless edit could produce.
    EXPECT_NE(Conversions("Installiere Velmora (%d%)"), Conversions("Installing Velmora (%d%%)"));
    EXPECT_NE(Conversions("%s erforderlich, %d verfügbar"), Conversions("%s Required, %s Free"));
    EXPECT_NE(Conversions("100 %"), Conversions("100"));
    EXPECT_EQ(Conversions("%s Byte"), Conversions("%s bytes"));
    EXPECT_NE(Placeholders("{file_name}"), Placeholders("{filename}"));
    EXPECT_EQ(Placeholders("{b} {a:bytes}"), Placeholders("{a:bytes} and {b}"));
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong '/'
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(IsValidUtf8("caf\xC3"));       // cut short
    // The literal is split because a \x escape takes in each hex digit that follows it: unsplit,
    // the 'e' of "en" would become part of the escape.
    EXPECT_TRUE(
        IsValidUtf8("Schlie\xC3\x9F"
                    "en"));
}

}  // namespace
}  // namespace Bootstrapper
