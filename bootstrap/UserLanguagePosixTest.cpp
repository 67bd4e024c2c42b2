/*
 * Checks the mapping from locale names to language ids, then the whole path from environment
 * variables to the selected program locale. The first test is a plain table of names and ids. The
 * second sets the three variables for each row, calls SelectLocaleFromSystem and compares
 * CurrentLocaleName, so it also depends on which locales the program offers.
 */
#include "bootstrap/UserLanguagePosix.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace {

TEST(LanguageIdForPosixLocale, ReadsLanguageAndTerritory) {
    struct Case {
        std::string_view name;
        uint16_t id;
    };
    // "de_AT" keeps the default sub-language because German has no territory table. "es_GQ" is an
    // unlisted Spanish territory: 0x16 << 10 | 0x0A is 0x580A. Among the names giving 0, "tlh_XX"
    // is well formed but unknown, and "de_DE/../x" is cut at the first '.', leaving the bad
    // territory "DE/".
    for (const Case& c : {
             Case{"de_DE.UTF-8", 0x0407},
             {"de_AT", 0x0407},
             {"en_US.UTF-8", 0x0409},
             {"zh_TW.UTF-8", 0x0404},
             {"zh_CN.GB18030", 0x0804},
             {"zh_HK", 0x0C04},
             {"zh", 0x0804},
             {"es_ES@euro", 0x0C0A},
             {"es", 0x0C0A},
             {"es_MX.UTF-8", 0x080A},
             {"es_AR", 0x2C0A},
             {"es_GQ", 0x580A},
             {"pt_BR", 0x0416},
             {"pt_PT", 0x0816},
             {"be_BY", 0x0423},
             {"ru_RU.KOI8-R", 0x0419},
             {"ko_KR.EUC-KR", 0x0412},
             {"DE_de", 0x0407},
             {"C", 0},
             {"POSIX", 0},
             {"C.UTF-8", 0},
             {"", 0},
             {"tlh_XX", 0},
             {"de_DE/../x", 0},
             {"de_", 0},
             {"de_D", 0},
             {"d_DE", 0},
             {"de DE", 0},
         }) {
        EXPECT_EQ(LanguageIdForPosixLocale(c.name), c.id) << c.name;
    }
}

// Sets LC_ALL, LC_MESSAGES and LANG for one test and puts the old values back.
class Environment : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* value = getenv(kVariables[i]);
            if (value != nullptr) saved_[i] = value;
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i]) {
                setenv(kVariables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
        // The selected locale outlives the test, so it is set to a fixed one for whatever runs
        // next.
        SelectLocaleByName("enUS");
    }
    // Null unsets the variable.
    void Set(const char* all, const char* messages, const char* lang) {
        const char* values[] = {all, messages, lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != nullptr) {
                setenv(kVariables[i], values[i], 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
    }

private:
    // Same order as kVariables; an empty optional means the variable was unset, which differs from
    // set to "".
    std::optional<std::string> saved_[3];
};

TEST_F(Environment, TheFirstSetAndNonEmptyVariableChoosesTheLanguage) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        const char* code;
    };
    // Empty and unset variables are both passed over. "uk_UA" has a language id of its own, yet
    // the expected locale is enUS, as it is when nothing is set.
    for (const Case& c : {
             Case{"fr_FR.UTF-8", "de_DE.UTF-8", "it_IT.UTF-8", "frFR"},
             {nullptr, "de_DE.UTF-8", "it_IT.UTF-8", "deDE"},
             {"", "", "it_IT.UTF-8", "itIT"},
             {"", nullptr, "zh_TW.UTF-8", "zhTW"},
             {"C", "de_DE.UTF-8", "de_DE.UTF-8", "enUS"},  // set wins, even when it is "C"
             {nullptr, nullptr, "pl_PL", "plPL"},
             {nullptr, nullptr, "uk_UA.UTF-8", "enUS"},
             {nullptr, nullptr, nullptr, "enUS"},
         }) {
        Set(c.all, c.messages, c.lang);
        // No row expects koKR, so a selection that changed nothing would fail in every row,
        // including those that end in enUS.
        SelectLocaleByName("koKR");
        SelectLocaleFromSystem();
        // The message shows "-" for an unset variable, since a null char pointer must not be
        // streamed.
        EXPECT_STREQ(CurrentLocaleName(), c.code)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

}  // namespace
}  // namespace Bootstrapper
