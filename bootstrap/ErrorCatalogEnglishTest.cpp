// The English texts of both catalogs, typed here from the texts they must carry, byte for byte:
// typographic apostrophes, double spaces and the two-character \n included.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <vector>

#include "bootstrap/ErrorCatalog.h"

namespace Bootstrapper {
namespace {

// One text and the codes that must yield it. The order of rows and of codes within a row is free,
// because ExpectCatalogHolds looks each code up by itself and compares the codes as sets. A code
// belongs in one row only: Find gives a single text per code, so a second row with different words
// would fail. A new code needs a place in a row and a higher count in the test at the end.
struct EnglishRow {
    // A vector lets rows hold different numbers of codes, at the price of building the tables
    // during static initialisation. They are in the same source file as the test that reads them,
    // so they are complete before it runs. The text pointers refer to string literals, which last
    // as long as the program and need no owner.
    std::vector<int> codes;  // the codes that share the text
    const char* text;
};

// Each row here has a single code, even where texts repeat: 70, 72, 73, 74, 79, 80 and 82 all
// carry the same download message. Neighbouring literals are joined as they stand, so the space
// that ends a piece belongs to the text: without the one after "log in to" the words would run
// together as "tothat". Names in braces, such as {filename}, are compared literally, because Find
// returns the stored text and fills nothing in.
const EnglishRow kBtsEnglish[] = {
    {{10},
     "Velmora is already being used by another user account on this computer. Either log in to "
     "that account and close Velmora, or check for more solutions at the link below."},
    {{11},
     "Another copy of Velmora Setup is already running on this computer. Please close it and try "
     "again."},
    {{12}, "Your hard drive is full! Please clear some space and try again."},
    {{13},
     "We're trying to patch a file that is currently in use (\"{filename}\"). Please try closing "
     "the program and try again. If you see this error again, you may need to reinstall Velmora."},
    {{14},
     "We can't continue because there's a file named \"Velmora\" in your ProgramData folder "
     "(\"{filename}\"). Please delete it and try again."},
    {{15},
     "Something went wrong while trying to create a directory (\"{directory}\"). Please ensure you "
     "have permission to create the directory and try again."},
    {{35}, "Please log in as an administrator and try again."},
    {{36},
     "To install this application, please run the Velmora Setup program while logged into this "
     "computer as an administrator."},
    {{37},
     "Velmora requires the Windows Secondary Logon service to be enabled. Please click the error "
     "code below for instructions on enabling it."},
    {{40},
     "We can't connect you to the Velmora patch service. Please check your internet connection and "
     "try again."},
    {{41},
     "We're having problems getting patch information. If you keep seeing this, we've probably "
     "broken something. Please bear with us while we fix it."},
    {{50},
     "Something went wrong while trying to create a directory (\"{directory}\"). Please try again, "
     "or check for more solutions at the link below."},
    {{51},
     "Something went wrong while trying to create a file (\"{file}\"). Please try again, or check "
     "for more solutions at the link below."},
    {{52},
     "Something went wrong while trying to write a file (\"{file}\"). Please try again, or check "
     "for more solutions at the link below."},
    {{53}, "Something went wrong while trying to open an archive. Please try again."},
    {{54}, "Something went wrong while trying to extract from an archive. Please try again."},
    {{55},
     "We couldn't rename a temporary file. This could be caused by anti-virus software (or your "
     "hard drive may be full). Please try again."},
    {{70},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{71},
     "Something went wrong while trying to write to your hard drive. Please make sure your drive "
     "has enough free space and try again."},
    {{72},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{73},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{74},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{75},
     "Something went wrong while trying to install. Please try again. If this error happens again, "
     "please download a new installer for what you're trying to install and try again."},
    {{76},
     "Something went wrong while trying to install. Please try again. If this error happens again, "
     "please download a new installer for what you're trying to install and try again."},
    {{77},
     "Something went wrong while trying to install. Please try again. If this error happens again, "
     "please reinstall Velmora."},
    {{78},
     "Something went wrong while trying to write to your hard drive. Please make sure your drive "
     "has enough free space and try again."},
    {{79},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{80},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{81},
     "Something went wrong while trying to install. Please try again. If this error happens again, "
     "please download a new installer for what you're trying to install and try again."},
    {{82},
     "Something went wrong while downloading a required update. Please check your internet "
     "connection and try again."},
    {{90},
     "We can't run this program from its current location on your hard drive because its path is "
     "too long. Try moving it to a different folder (with a shorter name) and try again."},
    {{91},
     "Something went wrong while trying to install. Please wait one minute and try again. If this "
     "happens again, please try restarting your computer."},
    {{92},
     "We're having trouble launching Velmora Update Agent. Please wait one minute and try again. "
     "If it happens again, try restarting your computer or reinstalling Velmora."},
    {{93},
     "We're having trouble starting Velmora. Please try again. If the problem persists, try "
     "restarting your computer."},
    {{94},
     "We're trying to launch Velmora, but it's busy. Try again in a few moments. If it happens "
     "again, please try restarting your computer."},
    {{100},
     "Something went wrong while trying to start your installation. Please close all Velmora "
     "installers, wait 30 seconds, and then try again."},
    {{1001}, "Whoops! Looks like something broke. Error Code: {error_code}"},
    {{2000}, "Whoops! Looks like something broke. {message}"},
};
// Codes with the same text share a row here, the longest list being the eighteen codes that start
// with 700, so the table has fewer rows than codes. Texts 2201, 2202, 2210 and 2222 use the
// typographic apostrophe, three bytes in UTF-8, while the others use the one-byte ASCII sign;
// swapping them breaks the comparison, and so does saving the source in another encoding. In 2511
// to 2513 each \\n stands for a backslash and the letter n, not a line break. Texts 2513 and 2602
// each contain a double space.
const EnglishRow kAgtEnglish[] = {
    {{1},
     "Something went wrong while trying to launch a program. Please try restarting the Velmora "
     "desktop app and/or your computer."},
    {{2},
     "Whoops! Looks like something broke (or crashed). Please try restarting the Velmora desktop "
     "app and/or your computer."},
    {{700, 2100, 2110, 2120, 2130, 2131, 2132, 2140, 2420, 2425, 2430, 2431, 2432, 2433, 2440, 2441,
      2500, 3000},
     "Whoops! Looks like something broke. Give it another shot."},
    {{701}, "You have to agree first!"},
    {{702, 703},
     "Whoops! Looks like something broke. You might want to try downloading the installer from "
     "Velmora instead."},
    {{704},
     "Sorry, we can't install {game_name} in your preferred language. It'll be installed in the "
     "default language instead."},
    {{705},
     "You need a decryption key to install {game_name}. Either our server is too busy to give you "
     "one, or {game_name} hasn't been released yet. If you're sure it's been released, enter a key "
     "below. Otherwise, you'll have to wait until it comes out!"},
    {{800},
     "You can't use a folder with special characters in its name or there's some other problem "
     "with the folder you picked."},
    {{801, 2101},
     "Your hard drive is full! Please clear some space or select a different hard drive."},
    {{802}, "Please insert the disc labeled {error_message}."},
    {{803},
     "Something has interrupted your network connection. We can't finish your installation or "
     "update until it's working again."},
    {{804}, "The folder you selected can't be used. Please select a different one."},
    {{805},
     "There's already a folder named {error_message} here. We'll replace it and delete any files "
     "in it. OK?"},
    {{806}, "Please grant us permission to use this folder, or choose a different one."},
    {{807},
     "We couldn't find data required to install this game. If this happens again, please try "
     "installing {game_name} as a digital download on Velmora."},
    {{808}, "Please install to a path with a shorter name."},
    {{809}, "An uninstallation is in progress. Please wait for this to complete."},
    {{810},
     "We're having trouble transferring data. We'll automatically keep trying to fix this (no need "
     "to try again manually)."},
    {{2102},
     "We can't read this installation disc. If you keep seeing this error, please log in to "
     "Velmora and download the installer for {game_name}."},
    {{2111, 2112, 2117},
     "Something went wrong with a file. We're not sure what caused it, so please try again or "
     "click the code below for more information. Sorry about that!"},
    {{2113}, "Please try again after logging on as an administrator."},
    {{2115},
     "Something went wrong trying to launch a program. We're not sure what caused it, so please "
     "try again or click the code below for more information. Sorry about that!"},
    {{2116},
     "A file we tried to use is locked. Please make sure you don't have Velmora or game files open "
     "in another application."},
    {{2118},
     "We tried to make a file writable but failed. Please log in as an administrator and try "
     "again."},
    {{2121, 2122, 2123, 2126},
     "We couldn't access a folder. This is usually because you're not logged in as an "
     "administrator."},
    {{2150, 2151},
     "Whoa. We just got a weird threading error. Try restarting your computer (we wouldn't ask if "
     "it weren't important)."},
    {{2160},
     "We need your permission to continue. Try again and when Velmora or Agent asks for "
     "permission, please grant it. Thanks!"},
    {{2161},
     "We couldn't launch a program we needed to use. This happens for many reasons, please click "
     "the code below for more information. Sorry about that!"},
    {{2200},
     "Something went wrong with your connection to our network. This is likely a problem on our "
     "end, but please check your internet connection just in case."},
    {{2201},
     "We weren’t able to contact the server. Please check your internet connection and try again."},
    {{2202, 2204, 2207, 2211, 2212, 2220, 2221, 2230},
     "We’re having a problem transferring data. Please check your internet connection just in case "
     "and try again."},
    {{2203, 2205, 2206, 2214, 2999},
     "Something went unexpectedly wrong. We'll try to fix it, so please try again later."},
    {{2210},
     "We’re having a problem transferring data and we’re trying to fix it, but you should also "
     "check your internet connection just in case."},
    {{2213}, "You're downloading something we don't recognize or hasn't been allowed yet."},
    {{2222},
     "We’re having a problem understanding data we received. Please restart Velmora and try "
     "again."},
    {{2231}, "We can't start this download. We'll try to fix it, so please try again later."},
    {{2300, 2310},
     "Whoops! Looks like something broke. We'll try to fix it, so please try again later."},
    {{2311, 2312},
     "Something went wrong between our server and your client. Give it another shot."},
    {{2400}, "Whoops! Looks like something broke. You could try restarting Velmora."},
    {{2410},
     "Two conflicting actions happened at the same time. Please wait a few minutes and try again."},
    {{2421},
     "We couldn't find {game_name}. Please reinstall it, or point us to its installation folder in "
     "the Settings menu."},
    {{2422, 2423, 2424},
     "Something went wrong while we were looking for one of your games. Please try again."},
    {{2426}, "We can't patch {game_name} with Velmora. Please log in to {game_name} to update it."},
    {{2427}, "You can't play in this region until it patches up to match your client."},
    {{2501}, "(enUS) PH AGT_ERROR_PID_NOT_FOUND (2501)"},
    {{2510},
     "Your system doesn't meet the minimum recommended specs for {game_name}. It probably won't "
     "run very well. Don't say we didn't warn you!"},
    {{2511},
     "We can't install {game_name} because your operating system doesn't meet the minimum specs to "
     "run it.\\n\\nYour OS: {current_spec}\\nMinimum: {min_spec}"},
    {{2512},
     "Your system memory (RAM) doesn't meet the minimum recommended specs for {game_name}. It "
     "probably won't run very well. Don't say we didn't warn you!\\n\\nYour RAM: "
     "{current_spec}\\nMinimum: {min_spec}"},
    {{2513},
     "Your CPU doesn't meet the minimum recommended specs for {game_name}.  It probably won't run "
     "very well. Don't say we didn't warn you!\\n\\nYour CPU: {current_spec}\\nMinimum: "
     "{min_spec}"},
    {{2601},
     "Velmora requires the Windows Secondary Logon service to be enabled. Please click the error "
     "code below for instructions on enabling it."},
    {{2602},
     "We're trying to patch \"{filename}\" but it's running so we can't.  Please close it and try "
     "again."},
    {{2700},
     "Something went wrong while trying to uninstall. Please try again or delete the game files "
     "manually."},
    {{2800},
     "This folder doesn't contain the correct version of this game. Please check the installation "
     "path and try again."},
    {{2801},
     "We don't have permission to access this folder. Please choose another folder, or ask your "
     "system administrator for read access."},
    {{3001}, "Decryption key for {game_name} is missing. Please uninstall and reinstall."},
    {{3002, 3003}, "Decryption key for {game_name} is invalid. Please uninstall and reinstall."},
};

// Compares a loaded catalog with a table in both directions: each code in the rows must be found
// with its text, and the catalog may hold no code that the rows lack. LoadErrorCatalogs has to run
// first, since the catalog is fetched by component name. The table arrives as a pointer, which has
// lost the array's length, so the caller passes the row count. A failed ASSERT leaves this
// function only; the caller carries on with its next statement.
void ExpectCatalogHolds(const char* component, const EnglishRow* rows, size_t rowCount,
                        uint32_t codeCount) {
    // Borrowed from the shared map and valid until the next load or clear, which is why it is
    // fetched anew on each call and not kept between locales.
    const ErrorCatalog* catalog = FindErrorCatalog(component);
    ASSERT_NE(catalog, nullptr) << component;
    // Gathers the codes while the rows are walked, so that the table need not state them a second
    // time for the comparison below.
    std::set<int32_t> expected;
    for (size_t r = 0; r < rowCount; ++r) {
        for (int code : rows[r].codes) {
            expected.insert(code);
            const char* text = catalog->Find(code);
            // Ends the check at the first missing code. Going on would leave that gap to be
            // reported once more by the set comparison, and a null text would show up as a wrong
            // text instead of an absent code.
            ASSERT_NE(text, nullptr) << component << " " << code;
            // Compares the characters up to the terminator, not the pointers, which differ because
            // one text lies in the blob and the other in this program's literals. As an EXPECT it
            // lets the loop go on, so a single run lists all the texts that differ.
            EXPECT_STREQ(text, rows[r].text) << component << " " << code;
        }
    }
    std::set<int32_t> present;
    // Walks the catalog by position instead of by code, since a lookup with the codes from the
    // rows could not reveal one that the rows do not name. The loop stops at CodeCount because
    // CodeAt answers 0 beyond it, which would look like a code.
    for (uint32_t i = 0; i < catalog->CodeCount(); ++i) present.insert(catalog->CodeAt(i));
    // All expected codes were found above, or the function would have returned, so a difference
    // here means that the catalog holds additional codes.
    EXPECT_EQ(present, expected) << component;
    // Catches what sets hide. If the BTS catalog listed code 10 twice, its set would still have 38
    // members and match, but CodeCount would be 39. The separate number also notices a code that
    // was dropped from the table and the catalog alike.
    EXPECT_EQ(catalog->CodeCount(), codeCount) << component;
}

// Runs the same two comparisons under both locale names. Text 2501 bears the mark "(enUS)" in its
// own words, so finding it under enGB as well shows which block was read.
TEST(ErrorCatalogEnglish, EveryTextAndCodeAsGiven) {
    // enGB reads the enUS block, so both must give the same texts.
    for (const char* locale : {"enUS", "enGB"}) {
        // Adds the locale to each failure message of this round. Component and code alone would
        // read the same in both rounds.
        SCOPED_TRACE(locale);
        // Builds both catalogs anew, so the second round inherits no selection from the first. The
        // locale is passed explicitly; the overload without an argument would take the interface
        // language of the machine and make the result depend on it.
        LoadErrorCatalogs(locale);
        // The count is the number of codes, not of rows; for this table the two agree at 38.
        // std::size works here because the array's full type is still visible.
        ExpectCatalogHolds("BTS", kBtsEnglish, std::size(kBtsEnglish), 38);
        // Here codes and rows differ, since a row such as {3002, 3003} adds two to the 97. A
        // failure in the BTS call above does not keep this one from running.
        ExpectCatalogHolds("AGT", kAgtEnglish, std::size(kAgtEnglish), 97);
    }
    // The catalogs are shared by the whole process, so they are removed for the sake of tests that
    // run later. The remembered locale is not reset and remains "enGB".
    ClearErrorCatalogs();
}

}  // namespace
}  // namespace Bootstrapper
