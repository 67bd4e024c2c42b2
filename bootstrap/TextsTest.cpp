/*
 * Checks the locale functions against tables of inputs and expected results: choosing a language,
 * looking up texts, writing byte sizes, and mapping locales and language ids. The current language
 * and the loaded tables belong to the whole process, so the fixture puts English back around each
 * of its tests. The table reader is tried on small packed tables built in place, apart from that
 * shared state. The last test frees the process-wide tables and has to load them again before it
 * ends, since the other tests read them.
 */
#include "bootstrap/Texts.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/using/Using.h"

namespace Bootstrapper {
namespace {

using namespace std::string_view_literals;

// Every test starts and ends in English, whatever the environment preselected.
class Texts : public ::testing::Test {
protected:
    void SetUp() override { SelectLocaleByName("enUS"); }
    void TearDown() override { SelectLocaleByName("enUS"); }
};

TEST_F(Texts, SelectLocaleByNameFollowsTheNameTable) {
    struct Case {
        std::string_view name;
        const char* code;
    };
    // The first row names Case so that the compiler can deduce the list's element type; the bare
    // braces of the other rows give it none. The rows that yield "enUS" for "frCA" and "zh" show
    // that a known language is not enough: the whole name has to be in the table.
    for (const Case& c : {
             Case{"English", "enUS"}, {"en_US", "enUS"},   {"Korean", "koKR"}, {"ko_KR", "koKR"},
             {"FRENCH", "frFR"},      {"fr_FR", "frFR"},   {"german", "deDE"}, {"DEDE", "deDE"},
             {"Spanish", "esES"},     {"es_es", "esES"},   {"zh_TW", "zhTW"},  {"enTW", "zhTW"},
             {"zh_CN", "zhCN"},       {"ENCN", "zhCN"},    {"es_MX", "esMX"},  {"esmx", "esMX"},
             {"ru_RU", "ruRU"},       {"itIT", "itIT"},    {"pl_PL", "plPL"},  {"pt_BR", "ptBR"},
             {"ptPT", "ptBR"},        {"enGB", "enUS"},    {"frCA", "enUS"},   {"", "enUS"},
             {"zh", "enUS"},          {"Chinese", "enUS"},
         }) {
        SelectLocaleByName("deDE");  // the previous choice never survives
        SelectLocaleByName(c.name);
        EXPECT_STREQ(CurrentLocaleName(), c.code) << c.name;
    }
}

TEST_F(Texts, SelectLocaleByNameRefusesCodesThatAreNotLocaleCodes) {
    // A name is matched whole: a prefix, a suffix or a path around a known code is not it.
    for (std::string_view name : {"deDE/../x"sv, "deDE\n--x"sv, "de DE"sv, "deDE."sv, "d"sv,
                                  "deDEdeDEdeDEdeDEd"sv, "deDE\0"sv}) {
        // French is set first, so that an English result proves a reset and not just an unchanged
        // choice. The seventeen-character name is one over the limit, and the sv suffix keeps the
        // NUL of the last name as a fifth character.
        SelectLocaleByName("frFR");
        SelectLocaleByName(name);
        EXPECT_STREQ(CurrentLocaleName(), "enUS") << name;
    }
    EXPECT_TRUE(IsValidLocaleCode("de"));
    // Exactly sixteen characters, using each permitted kind; the next line adds one more and must
    // be refused.
    EXPECT_TRUE(IsValidLocaleCode("aZ09_-aZ09_-aZ09"));
    EXPECT_FALSE(IsValidLocaleCode("aZ09_-aZ09_-aZ09_"));
    EXPECT_FALSE(IsValidLocaleCode("x"));
}

TEST_F(Texts, LocalizedTextFallsBackToTheKeyInBraces) {
    EXPECT_EQ(LocalizedText("Btn_Cancel"), "Cancel");
    // A key of another product is still in the English table.
    EXPECT_EQ(LocalizedText("Install_Header_MT"), "Morthane Installation");
    EXPECT_EQ(LocalizedText("Splash_Description_Vsm"), "{Splash_Description_Vsm}");
    // The personality replaces these two before the lookup; the tables have no entry.
    EXPECT_EQ(LocalizedText("WindowTitle_Setup"), "{WindowTitle_Setup}");
    EXPECT_EQ(LocalizedText(""), "{}");
    // Keys are exact: no case folding, no prefix match, no format expansion.
    EXPECT_EQ(LocalizedText("btn_cancel"), "{btn_cancel}");
    EXPECT_EQ(LocalizedText("Btn_Cancel "), "{Btn_Cancel }");
    // A key with printf conversions has to come back as written, which shows that the key is not
    // used as a format.
    EXPECT_EQ(LocalizedText("%s%n"), "{%s%n}");

    SelectLocaleByName("deDE");
    EXPECT_EQ(LocalizedText("Btn_Cancel"), "Abbrechen");
    // German falls back to the braces as well, not to a text of another language.
    EXPECT_EQ(LocalizedText("Splash_Description_Vsm"), "{Splash_Description_Vsm}");
}

TEST_F(Texts, FormatByteSizeCutsToThreeDigits) {
    struct Case {
        uint64_t bytes;
        const char* expected;
    };
    // The number is cut after printing, not rounded again: 999499 is 999.499 kilobytes, printed as
    // "999.50" and cut to "999". For 999999 the print already gives "1000.00", so "1000" remains.
    // Digits before the point are kept even when there are more than three, as the terabyte rows
    // show.
    for (const Case& c : {
             Case{0, "0.00 KB"},
             {1, "1.00 bytes"},
             {999, "999 bytes"},
             {1000, "1.00 KB"},
             {1005, "1.00 KB"},  // "%.2f" rounds 1.005 (just below, in binary) down
             {12345, "12.3 KB"},
             {123456, "123 KB"},
             {999499, "999 KB"},
             {999999, "1000 KB"},  // rounds up to four digits and stays in kilobytes
             {1536000, "1.54 MB"},
             {12345678901, "12.3 GB"},
             {999999999999999, "1000 TB"},
             {1000000000000000, "1000 TB"},  // no unit above terabytes
             {123456789012345678, "123456 TB"},
             {UINT64_MAX, "18446744 TB"},
         }) {
        EXPECT_EQ(FormatByteSize(c.bytes), c.expected) << c.bytes;
    }
}

TEST_F(Texts, FormatByteSizeUsesTheLanguagesUnitsAndDecimalMark) {
    struct Case {
        const char* locale;
        uint64_t bytes;
        const char* expected;
    };
    // The unit text and the decimal mark vary separately: Polish has a comma with "KB", while
    // French has both a comma and its own unit "Go".
    for (const Case& c : {
             Case{"deDE", 1536000, "1,54 MB"},
             {"deDE", 999, "999 Byte"},
             {"deDE", 0, "0,00 KB"},
             {"frFR", 12345678901, "12,3 Go"},
             {"ruRU", 1536000, "1,54 МБ"},
             {"plPL", 1500, "1,50 KB"},
             {"esMX", 1536000, "1.54 MB"},  // Mexico and Brazil keep the point
             {"ptBR", 1536000, "1.54 MB"},
             {"koKR", 999, "999바이트"},
         }) {
        SelectLocaleByName(c.locale);
        EXPECT_EQ(FormatByteSize(c.bytes), c.expected) << c.locale << " " << c.bytes;
    }
}

TEST_F(Texts, FormatByteSizeIgnoresTheProcessLocale) {
    // Copied into a string, because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string before = setlocale(LC_NUMERIC, nullptr);
    // The German locale may not be installed on the machine; without it the test could prove
    // nothing, so it is skipped.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8";
    const std::string text = FormatByteSize(1536000);
    // Put back before the check, since the fixture restores only the interface language and not
    // the process locale.
    setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(text, "1.54 MB");
}

TEST_F(Texts, RegionForLocaleIgnoresCase) {
    struct Case {
        std::string_view locale;
        const char* region;
    };
    // The region does not follow the interface language: "enGB" keeps English texts but belongs to
    // "EU", and "ptPT" shares its texts with "ptBR" but not its region. "enSG/.." is not a valid
    // locale code, so it gives "US" despite its known beginning.
    for (const Case& c : {
             Case{"enUS", "US"}, {"ENUS", "US"}, {"esMX", "US"},    {"ptBR", "US"}, {"enGB", "EU"},
             {"deDE", "EU"},     {"esES", "EU"}, {"frfr", "EU"},    {"ptPT", "EU"}, {"itIT", "EU"},
             {"plPL", "EU"},     {"ruRU", "EU"}, {"koKR", "KR"},    {"enTW", "KR"}, {"zhTW", "KR"},
             {"enCN", "CN"},     {"zhCN", "CN"}, {"enSG", "SG"},    {"ENsg", "SG"}, {"frCA", "US"},
             {"", "US"},         {"en", "US"},   {"enSG/..", "US"},
         }) {
        EXPECT_EQ(RegionForLocale(c.locale), c.region) << c.locale;
    }
}

TEST_F(Texts, LanguageIdsMapToLocaleCodes) {
    struct Case {
        uint16_t id;
        const char* code;
    };
    // The low ten bits are the language, the upper six its variant. 0x0C0A splits into 10 and
    // 0xC00, giving "esES", while 0x040A has the same language with 0x400 and gives "esMX". 0x0422
    // is language 34, right beside 35, and must stay English.
    for (const Case& c : {
             Case{0x0404, "zhTW"}, {0x0804, "zhCN"}, {0x0C04, "zhCN"}, {0x1404, "zhCN"},
             {0x0004, "zhCN"},     {0x0407, "deDE"}, {0x0807, "deDE"}, {0x0C0A, "esES"},
             {0x040A, "esMX"},     {0x080A, "esMX"}, {0x2C0A, "esMX"}, {0x040C, "frFR"},
             {0x0C0C, "frFR"},     {0x0410, "itIT"}, {0x0412, "koKR"}, {0x0415, "plPL"},
             {0x0416, "ptBR"},     {0x0816, "ptBR"}, {0x0419, "ruRU"}, {0x0423, "ruRU"},
             {0x0422, "enUS"},     {0x0409, "enUS"}, {0x0411, "enUS"}, {0x0000, "enUS"},
             {0xFFFF, "enUS"},
         }) {
        EXPECT_STREQ(LocaleCodeForLanguageId(c.id), c.code) << std::hex << c.id;
    }
}

TEST(TextTables, ReadsEntriesUpToTheEmptyKeyOrTheEndOfTheData) {
    // Builds one packed entry. The language number is added to each text, so a result such as
    // "b11" shows which language's slot it was read from.
    auto entry = [](std::string_view key, std::string_view text) {
        std::string bytes(key);
        bytes += '\0';
        for (int i = 0; i < kLanguageCount; ++i) {
            bytes += text;
            bytes += std::to_string(i);
            bytes += '\0';
        }
        return bytes;
    };
    const std::string twoEntries = entry("A", "a") + entry("B", "b");

    // The single NUL after the two entries is the empty key, so the complete entry behind it must
    // stay unread.
    const std::string ended = twoEntries + '\0' + entry("C", "c");
    // The tables keep views into this string, so it is a named variable that outlives them and not
    // a temporary.
    const TextTables afterEnd(ended);
    EXPECT_EQ(afterEnd.KeyCount(), 2u);
    EXPECT_STREQ(afterEnd.Find(0, "A"), "a0");
    EXPECT_STREQ(afterEnd.Find(11, "B"), "b11");
    EXPECT_EQ(afterEnd.Find(0, "C"), nullptr);

    // Without its empty key the table ends with the data; a cut entry is left out whole.
    const std::string cut = twoEntries + entry("C", "c").substr(0, 12);
    // The twelve bytes hold the key, the texts "c0" to "c2" and one letter of the fourth. Even
    // language 0, whose text is complete, must not get the key.
    const TextTables cutShort(std::string_view(cut.data(), cut.size()));
    EXPECT_EQ(cutShort.KeyCount(), 2u);
    EXPECT_EQ(cutShort.Find(0, "C"), nullptr);

    const std::string twice = entry("A", "first") + entry("A", "second");
    const TextTables repeated(twice);
    EXPECT_STREQ(repeated.Find(3, "A"), "first3");

    EXPECT_EQ(TextTables("").KeyCount(), 0u);
    // 12 and -1 are the numbers just outside the valid range on either side.
    EXPECT_EQ(afterEnd.Find(12, "A"), nullptr);
    EXPECT_EQ(afterEnd.Find(-1, "A"), nullptr);
    EXPECT_TRUE(afterEnd.Language(12).empty());
}

TEST_F(Texts, UnloadingGivesBackTheBaseLibraryUse) {
    const Quillmar::Using::ModuleEntry* globalUse =
        Quillmar::Using::ProcessRegistry().Find(Quillmar::Using::kGlobalUse);
    // Checked before anything is unloaded, so that stopping here leaves the tables in place for
    // the other tests.
    ASSERT_NE(globalUse, nullptr);
    // Other parts of the process may hold uses too, so the test compares with this starting count
    // and not with a fixed number.
    const int16_t usesWhileLoaded = globalUse->useCount;
    // A language other than English is needed here, or the later check could not tell that
    // unloading resets it.
    SelectLocaleByName("frFR");

    UnloadLocalizedTables();
    EXPECT_EQ(globalUse->useCount, usesWhileLoaded - 1);
    EXPECT_STREQ(CurrentLocaleName(), "enUS");
    // The key exists in the packed data, so the braces prove that the lookup now finds empty
    // tables.
    EXPECT_EQ(LocalizedText("Btn_Cancel"), "{Btn_Cancel}");
    EXPECT_EQ(LocalizedTables().KeyCount(), 0u);
    UnloadLocalizedTables();  // a second unload gives back nothing more
    EXPECT_EQ(globalUse->useCount, usesWhileLoaded - 1);

    LoadLocalizedTables();
    LoadLocalizedTables();  // loaded already: no second use
    EXPECT_EQ(globalUse->useCount, usesWhileLoaded);
    // Loading preselects the user's default language, so English has to be chosen again before an
    // English text is expected.
    SelectLocaleByName("enUS");
    EXPECT_EQ(LocalizedText("Btn_Cancel"), "Cancel");
}

}  // namespace
}  // namespace Bootstrapper
