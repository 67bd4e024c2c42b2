/*
 * Checks how error codes become code strings, user-facing messages and help links. Plain tests
 * cover code strings and placeholder replacement, which need no loaded catalog. The ErrorMessages
 * fixture loads the enUS catalogs before each of its tests and clears them afterwards, because the
 * catalogs are state shared outside the fixture and one test switches them to deDE. The help link
 * test changes the shared host name and puts the old one back at its end.
 */
#include "bootstrap/ErrorTexts.h"

#include <gtest/gtest.h>

#include "TextTableData.h"
#include "bootstrap/ErrorCatalog.h"

namespace Bootstrapper {
namespace {

// The string is the fixed QLMVLM, the component right-aligned in at least 3 characters, and the
// code as 8 upper-case hexadecimal digits: 6 + 3 + 8 = 17. For 2602 = 10 * 256 + 2 * 16 + 10 the
// digits are 00000A2A. A code of -1 shows its 32-bit two's complement, "AB" gains a leading space,
// and "ABCD" is not shortened, which makes 18 characters.
TEST(FormatErrorCode, SeventeenCharactersForThreeLetterComponents) {
    struct Case {
        const char* component;
        int code;
        const char* expected;
    };
    for (const Case& c : {Case{"BTS", 12, "QLMVLMBTS0000000C"},
                          {"AGT", 2602, "QLMVLMAGT00000A2A"},
                          {"AGT", 9999, "QLMVLMAGT0000270F"},
                          {"BTS", 1, "QLMVLMBTS00000001"},
                          {"BTS", 0x7FFFFFFF, "QLMVLMBTS7FFFFFFF"},
                          {"BTS", -1, "QLMVLMBTSFFFFFFFF"},
                          {"AB", 1, "QLMVLM AB00000001"},
                          {"ABCD", 1, "QLMVLMABCD00000001"}}) {
        EXPECT_EQ(FormatErrorCode(c.component, c.code), c.expected) << c.component << c.code;
    }
    EXPECT_EQ(FormatBootstrapperErrorCode(12), "QLMVLMBTS0000000C");
    EXPECT_EQ(FormatAgentErrorCode(2602), "QLMVLMAGT00000A2A");
}

TEST(ReplacePlaceholders, ReplacesNamesAndUnitSuffixesOnce) {
    struct Case {
        ErrorDetails details;
        const char* text;
        const char* expected;
    };
    // Keys are handled in sorted order, not as listed: the case that lists b before a still tries
    // a first, finds no {a} in the text, and only then turns {b} into {a}, which stays. The case
    // whose value is {x}{x} would never end if replaced text were searched again.
    const Case cases[] = {
        {{{"x", "1"}}, "a {x} b {x}", "a 1 b 1"},
        {{{"size", "12 MB"}}, "needs {size:bytes} free", "needs 12 MB free"},
        {{{"rate", "3 MB/s"}}, "at {rate:bps}.", "at 3 MB/s."},
        // Other suffixes, longer names and a pattern that ends the text stay.
        {{{"x", "1"}}, "{x:kb} {xy} {x", "{x:kb} {xy} {x"},
        {{{"x", "1"}}, "{x:bytes", "{x:bytes"},    // a suffix without its brace
        {{{"y", "1"}}, "{x} stays", "{x} stays"},  // no entry
        {{{"x", "{x}"}}, "{x}{x}", "{x}{x}"},      // a value holding its own pattern
        {{{"x", "{x}{x}"}}, "[{x}]", "[{x}{x}]"},
        {{{"x", "{"}}, "{x}x}", "{x}"},              // the search goes on after the value
        {{{"a", "{b}"}, {"b", "2"}}, "{a}", "2"},    // later keys see earlier values
        {{{"b", "{a}"}, {"a", "1"}}, "{b}", "{a}"},  // ... but not the other way round
        {{{"x", ""}}, "<{x}>", "<>"},
        {{{"", "e"}}, "{}{x}", "e{x}"},
        {{{"filename", "C:\\a \"b\".exe"}}, "(\"{filename}\")", "(\"C:\\a \"b\".exe\")"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_TRUE(ReplacePlaceholders(c.details, text));
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

class ErrorMessages : public ::testing::Test {
protected:
    void SetUp() override { LoadErrorCatalogs("enUS"); }
    void TearDown() override { ClearErrorCatalogs(); }
};

TEST_F(ErrorMessages, FillTheCatalogTexts) {
    EXPECT_EQ(FormatBootstrapperErrorText(13, {{"filename", "/opt/v/Agent.exe"}}),
              "We're trying to patch a file that is currently in use (\"/opt/v/Agent.exe\"). "
              "Please try closing the program and try again. If you see this error again, you may "
              "need to reinstall Velmora.");
    EXPECT_EQ(FormatBootstrapperErrorText(15, {{"directory", "/home/u/Velmora"}}),
              "Something went wrong while trying to create a directory (\"/home/u/Velmora\"). "
              "Please ensure you have permission to create the directory and try again.");
    EXPECT_EQ(FormatAgentErrorText(2602, {{"filename", "Game.exe"}, {"unused", "x"}}),
              "We're trying to patch \"Game.exe\" but it's running so we can't.  Please close it "
              "and try again.");
    EXPECT_EQ(FormatBootstrapperErrorText(12, {}),
              "Your hard drive is full! Please clear some space and try again.");
    EXPECT_EQ(FormatBootstrapperErrorText(1, {{"x", "y"}}), "");  // not in the catalog
    EXPECT_EQ(FormatBootstrapperErrorText(1000, {}), "");
}

TEST_F(ErrorMessages, UnknownAgentCodesFallBackTo1001) {
    const std::string fallback = "Whoops! Looks like something broke. Error Code: 9999";
    EXPECT_EQ(FormatAgentErrorText(9999, {}), fallback);
    // The exception's own details do not reach the fallback text.
    EXPECT_EQ(FormatAgentErrorText(9999, {{"error_code", "7"}}), fallback);
    EXPECT_EQ(FormatAgentErrorText(-5, {}), "Whoops! Looks like something broke. Error Code: -5");

    // The fallback speaks the catalog language.
    LoadErrorCatalogs("deDE");
    // An agent code without a text of its own takes entry 1001 of the BTS catalog, so the expected
    // German text is built from there instead of being spelled out here.
    std::string german = FindErrorCatalog("BTS")->Find(1001);
    ReplacePlaceholders({{"error_code", "9999"}}, german);
    EXPECT_EQ(FormatAgentErrorText(9999, {}), german);
    // Guards against a language switch that did nothing, in which case both sides above would be
    // the same English text.
    EXPECT_NE(german, fallback);
}

TEST_F(ErrorMessages, MissingCatalogsGiveEmptyTexts) {
    // Undoes the load in SetUp. TearDown then clears a second time, so clearing empty catalogs has
    // to work.
    ClearErrorCatalogs();
    EXPECT_EQ(FormatBootstrapperErrorText(12, {}), "");
    EXPECT_EQ(FormatAgentErrorText(2602, {}), "");
    EXPECT_EQ(FormatAgentErrorText(9999, {}), "");
}

TEST(ErrorHelpUrl, FillsLocaleAndCodeText) {
    const std::string saved = ErrorHelpHost();
    EXPECT_EQ(saved, Generated::kWebRedirectHost);  // shared with the learn-more links
    SetErrorHelpHost("help.test");
    struct Case {
        const char* locale;
        const char* expected;
    };
    // A locale made of letters, digits, '_' or '-' goes into the path unchanged, as the 8
    // characters of en_GB-x1 do. A single character, 17 characters, or a '/' or '?' in the text
    // gives enUS instead.
    for (const Case& c :
         {Case{"enUS", "http://help.test/App/enUS/setup/error/QLMVLMBTS0000000C"},
          {"frCA", "http://help.test/App/frCA/setup/error/QLMVLMBTS0000000C"},
          {"en_GB-x1", "http://help.test/App/en_GB-x1/setup/error/QLMVLMBTS0000000C"},
          // Locales that could shape the link are not used.
          {"de/../x", "http://help.test/App/enUS/setup/error/QLMVLMBTS0000000C"},
          {"de?a=1", "http://help.test/App/enUS/setup/error/QLMVLMBTS0000000C"},
          {"e", "http://help.test/App/enUS/setup/error/QLMVLMBTS0000000C"},
          {"abcdefghijklmnopq", "http://help.test/App/enUS/setup/error/QLMVLMBTS0000000C"}}) {
        EXPECT_EQ(ErrorHelpUrl(c.locale, FormatBootstrapperErrorCode(12)), c.expected) << c.locale;
    }
    SetErrorHelpHost(saved);
}

}  // namespace
}  // namespace Bootstrapper
