/*
 * Holds the compiled-in English texts to a second, hand-typed copy, so that a change to either
 * side shows up as a failure. One test looks each row up in the built tables; the other walks the
 * raw packed bytes, because the tables are sorted maps and can no longer show the order in which
 * the data was packed. Both read the same row list, whose order therefore matters as much as its
 * contents. Texts that hold web addresses depend on the build settings, so their expected values
 * are put together at run time instead of typed.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "TextTableData.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace {

// A row's place in the list is its expected index in the packed data, so a new row goes where the
// packed table has its key, not at the end.
struct EnglishText {
    const char* key;
    const char* text;  // null: built from the build settings below
};

// The binding English texts, in the order of the packed table, typed independently of
// bootstrap/texts/enUS.txt.
const EnglishText kEnglish[] = {
    {"Btn_Cancel", "Cancel"},
    {"Btn_Close", "Close"},
    {"Btn_Continue", "Continue"},
    {"Btn_SelectFolder", "Select Folder"},
    {"Btn_Start", "Start Installation"},
    {"Bytes", "%s bytes"},
    {"Checking_Version", "Starting Velmora"},
    {"Close_Waiting", "Cleaning up"},
    {"Downloading_Data", "Downloading new files"},
    {"Downloading_Setup", "Downloading new files"},
    {"Error_Footer",
     "Please click the link above for more information or contact Customer Support if the problem "
     "persists."},
    {"Error_Header", "Velmora Installation"},
    {"Error_Link_Label", "More help"},
    {"Game_Required_Space_Description", "(placeholder)"},
    {"Game_Required_Space_Description_MT", "*Additional space will be needed for Morthane"},
    {"Game_Required_Space_Description_Brindle", "*Additional space will be needed for Brindlemark"},
    {"Game_Required_Space_Description_ZPH", "*Additional space will be needed for Zephrane"},
    {"Game_Required_Space_Description_QRC", "*Additional space will be needed for Quorlith"},
    {"Game_Required_Space_Description_Vsm", "*Additional space will be needed for Vastmoor"},
    {"Gigabytes", "%s GB"},
    {"Initializing", "Initializing"},
    {"Install_Header", "Velmora Installation"},
    {"Install_Header_Vemo", "Velmora Installation"},
    {"Install_Header_MT", "Morthane Installation"},
    {"Install_Header_Brindle", "Brindlemark Installation"},
    {"Install_Header_ZPH", "Zephrane Installation"},
    {"Install_Header_QRC", "Quorlith Installation"},
    {"Install_Header_Vsm", "Vastmoor Installation"},
    {"Install_Space_Requirements", "%s Required, %s Available"},
    {"Installing_App", "Installing Velmora... (%d%%)"},
    {"Interstitial_Header_1", "Launcher Update!"},
    {"Interstitial_Header_2", "The new way to launch your games"},
    {"Interstitial_Header_2_MT", "The new way to launch Morthane"},
    {"Interstitial_Link_Learn_More", "Learn more"},
    {"Kilobytes", "%s KB"},
    {"Launching_Client", "Starting Velmora"},
    {"Megabytes", "%s MB"},
    {"Menu_About", "About Velmora Setup"},
    {"Menu_Hide", "Hide Velmora Setup"},
    {"Menu_HideOthers", "Hide Others"},
    {"Menu_Quit", "Quit Velmora Setup"},
    {"Menu_ShowAll", "Show All"},
    {"Notice_InsufficientSpace", "Insufficient disk space"},
    {"Notice_InvalidFolderName", "Invalid folder name"},
    {"Notice_InvalidInstallFolder", "Invalid installation folder"},
    {"Options_Footer", "To use Velmora you must agree to the"},
    {"Options_Header", "Velmora Installation Options"},
    {"Options_Link_Change", "Change"},
    {"Options_Link_EULA", "End User License Agreement"},
    {"Options_Location_Header", "Install Location"},
    {"Options_Product", "VELMORA"},
    {"Options_Shortcut_Header", "Add desktop shortcut for Velmora"},
    {"Preparing_Install", "Preparing to install"},
    {"Terabytes", "%s TB"},
    {"Title_Vemo", "Velmora"},
    {"Title_MT", "Morthane"},
    {"Title_Brindle", "Brindlemark"},
    {"Title_ZPH", "Zephrane"},
    {"Title_QRC", "Quorlith"},
    {"Title_Vsm", "Vastmoor"},
    {"URL_EULA", nullptr},
    {"URL_Learn_More", nullptr},
    {"Uninstall_Description_OSX", "(placeholder)"},
    {"Uninstall_Description_Win", "(placeholder)"},
    {"Uninstall_Header", "(placeholder)"},
    {"Update_Complete", "Update complete!"},
    {"Updating_Agent", "Updating Velmora Agent"},
    {"Updating_Client", "Updating Velmora"},
    {"Updating_Files", "Updating installation files"},
    {"Updating_Patches_Needed", "You may need to apply more patches."},
    {"Updating_Setup", "Updating setup files"},
    {"Updating_Wait", "Waiting. Another update is in progress"},
    {"WindowTitle_Choose_Folder", "Please choose a directory to install to:"},
    {"WindowTitle_MTLauncher", "Morthane Launcher"},
    {"WindowTitle_MTSetup", "Morthane Setup"},
    {"WindowTitle_Generic", "Velmora Setup"},
    {"WindowTitle_BrindleLauncher", "Brindlemark Launcher"},
    {"WindowTitle_BrindleSetup", "Brindlemark Setup"},
    {"WindowTitle_CorvenneLauncher", "Quorlith Launcher"},
    {"WindowTitle_CorvenneSetup", "Quorlith Setup"},
    {"WindowTitle_AshvaneLauncher", "Velmora Launcher"},
    {"WindowTitle_AshvaneSetup", "Velmora Setup"},
    {"WindowTitle_ZPHLauncher", "Zephrane Launcher"},
    {"WindowTitle_ZPHSetup", "Zephrane Setup"},
    {"WindowTitle_VSMLauncher", "Vastmoor Launcher"},
    {"WindowTitle_VSMSetup", "Vastmoor Setup"},
};

// A row with null text that is not "URL_EULA" is taken to be the learn-more link, so a further
// null row needs its own branch here. The "enUS" in the path is fixed because only English is
// compared.
std::string ExpectedEnglish(const EnglishText& row) {
    if (row.text != nullptr) return row.text;
    if (std::string_view(row.key) == "URL_EULA") return Generated::kWebSiteUrl;
    return std::string("https://") + Generated::kWebRedirectHost + "/App/enUS/setup/learn-more";
}

TEST(EnglishTexts, AreTheBindingTextsByteForByte) {
    const TextTables::Table& english = LocalizedTables().Language(0);
    // Equal sizes here and a hit for each row below together prove that the two key sets are the
    // same. A row typed twice also fails here, since the map holds a key once.
    ASSERT_EQ(english.size(), std::size(kEnglish));
    for (const EnglishText& row : kEnglish) {
        const char* text = LocalizedTables().Find(0, row.key);
        // Stops the test on a missing key, because building a std::string from a null pointer
        // below is undefined.
        ASSERT_NE(text, nullptr) << row.key;
        EXPECT_EQ(std::string(text), ExpectedEnglish(row)) << row.key;
    }
}

TEST(EnglishTexts, KeysArePackedInTableOrder) {
    // Walk the packed data: each entry is the key and twelve texts.
    std::vector<std::string_view> keys;
    const std::string_view packed = PackedTextTable();
    size_t position = 0;
    for (;;) {
        const size_t end = packed.find('\0', position);
        // The walk has to stop here when no NUL is left: npos + 1 wraps round to 0, and the loop
        // would start again from the first key without end.
        ASSERT_NE(end, std::string_view::npos);
        const std::string_view key = packed.substr(position, end - position);
        position = end + 1;
        // The position has already moved past the NUL of the empty key, so after the break it
        // should equal the size of the data.
        if (key.empty()) break;
        keys.push_back(key);
        for (int i = 0; i < kLanguageCount; ++i) {
            // Only the closing NULs are counted, not the texts. An empty text is a NUL right at
            // the position and still counts as one of the twelve.
            position = packed.find('\0', position);
            ASSERT_NE(position, std::string_view::npos) << key;
            ++position;
        }
    }
    EXPECT_EQ(position, packed.size()) << "bytes after the empty key";
    // Must hold before the loop below, which uses the index of a packed key in the typed list as
    // well.
    ASSERT_EQ(keys.size(), std::size(kEnglish));
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], kEnglish[i].key) << i;
}

}  // namespace
}  // namespace Bootstrapper
