/*
 * Supplies the compiled-in facts of six products and finds them by index. Each product has a
 * record with three arrays by edition, a locale-suffix flag and pointers to two override lists,
 * one for text keys and one for images. ProductTable ties the records to their indexes, and
 * FindProductRecord walks it to the end entry. Adding a product means a new record, a new table
 * entry and a larger kProductCount.
 */
#include "bootstrap/ProductTable.h"

namespace Bootstrapper {
namespace {

// Must close each list: a record holds only a pointer to the first entry, with no length, so a
// reader has nothing else to stop at.
constexpr KeyOverride kEndOfList{"", ""};

// The one text list that replaces Interstitial_Header_2, as product 0 is the one with an
// interstitial screen.
constexpr KeyOverride kMorthaneTextKeys[] = {
    {"Install_Header", "Install_Header_MT"},
    {"Splash_Description", "Splash_Description_MT"},
    {"WindowTitle_Setup", "WindowTitle_MTSetup"},
    {"WindowTitle_Launcher", "WindowTitle_MTLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_MT"},
    {"Interstitial_Header_2", "Interstitial_Header_2_MT"},
    kEndOfList,
};
constexpr KeyOverride kZephraneTextKeys[] = {
    {"Install_Header", "Install_Header_ZPH"},
    {"Splash_Description", "Splash_Description_ZPH"},
    {"WindowTitle_Setup", "WindowTitle_ZPHSetup"},
    {"WindowTitle_Launcher", "WindowTitle_ZPHLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_ZPH"},
    kEndOfList,
};
// The values mix Vsm and VSM. They are keys into the text table, so their case has to stay as
// written.
constexpr KeyOverride kVastmoorTextKeys[] = {
    {"Install_Header", "Install_Header_Vsm"},
    {"Splash_Description", "Splash_Description_Vsm"},
    {"WindowTitle_Setup", "WindowTitle_VSMSetup"},
    {"WindowTitle_Launcher", "WindowTitle_VSMLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_Vsm"},
    kEndOfList,
};
// The window titles use another word than the QRC suffix of the other keys, so the values cannot
// be built from one suffix per product.
constexpr KeyOverride kQuorlithTextKeys[] = {
    {"Install_Header", "Install_Header_QRC"},
    {"Splash_Description", "Splash_Description_QRC"},
    {"WindowTitle_Setup", "WindowTitle_CorvenneSetup"},
    {"WindowTitle_Launcher", "WindowTitle_CorvenneLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_QRC"},
    kEndOfList,
};
// The desktop application shows no space note of its own.
constexpr KeyOverride kVelmoraTextKeys[] = {
    {"Install_Header", "Install_Header_Vemo"},
    {"Splash_Description", "Splash_Description_Vemo"},
    {"WindowTitle_Setup", "WindowTitle_AshvaneSetup"},
    {"WindowTitle_Launcher", "WindowTitle_AshvaneLauncher"},
    kEndOfList,
};
constexpr KeyOverride kBrindlemarkTextKeys[] = {
    {"Install_Header", "Install_Header_Brindle"},
    {"Splash_Description", "Splash_Description_Brindle"},
    {"WindowTitle_Setup", "WindowTitle_BrindleSetup"},
    {"WindowTitle_Launcher", "WindowTitle_BrindleLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_Brindle"},
    kEndOfList,
};

constexpr KeyOverride kMorthaneImages[] = {
    {"WindowBackground", "mt_background.png"},
    {"InterstitialBG", "mt_interstitial_win.png"},
    kEndOfList,
};
// Only the background is replaced; this list has no entry for InterstitialBG, so that key stays
// itself.
constexpr KeyOverride kZephraneImages[] = {{"WindowBackground", "zp_background.png"}, kEndOfList};
constexpr KeyOverride kVastmoorImages[] = {{"WindowBackground", "vsm_background.png"}, kEndOfList};
constexpr KeyOverride kQuorlithImages[] = {{"WindowBackground", "qr_background.png"}, kEndOfList};
constexpr KeyOverride kVelmoraImages[] = {{"WindowBackground", "vemo_background.png"}, kEndOfList};
constexpr KeyOverride kBrindlemarkImages[] = {{"WindowBackground", "brindle_background.png"},
                                              kEndOfList};

// Values go by position: program codes, uids, setup names, suffix flag, text keys, images. Inside
// the arrays the position is the edition, so edition 1 reads QMTB, morthan_beta and the beta setup
// name. Swapping two arrays would still compile.
constexpr ProductRecord kMorthane{
    {"QMTR", "QMTB", "QMTT"},
    {"morthan", "morthan_beta", "morthan_ptr"},
    {"Morthane Setup.exe", "Morthane Beta Setup.exe", "Morthane Public Test Setup.exe"},
    1,
    kMorthaneTextKeys,
    kMorthaneImages,
};
constexpr ProductRecord kZephrane{
    {"QZPR", "QZPB", "QZPT"},
    {"zp", "zp_beta", "zp_ptr"},
    {"Zephrane Setup.exe", "Zephrane Beta Setup.exe", "Zephrane Public Test Setup.exe"},
    1,
    kZephraneTextKeys,
    kZephraneImages,
};
// The flag covers the whole product and cannot say that one edition differs. PersonalityTest
// expects no suffix for edition 1, so that exception has to come from the code that reads this
// record.
constexpr ProductRecord kVastmoor{
    {"QVSR", "QVSB", "QVST"},
    {"vsm", "vsm_beta", "vsm_ptr"},
    {"Vastmoor Setup.exe", "Vastmoor Beta Setup.exe", "Vastmoor Public Test Setup.exe"},
    1,
    kVastmoorTextKeys,
    kVastmoorImages,
};
// Retail and beta share one uid, as the update agent knows the product.
constexpr ProductRecord kQuorlith{
    {"QQRR", "QQRB", "QQRT"},
    {"qr_beta", "qr_beta", "qr_ptr"},
    {"Quorlith Setup.exe", "Quorlith Beta Setup.exe", "Quorlith Public Test Setup.exe"},
    0,
    kQuorlithTextKeys,
    kQuorlithImages,
};
// One uid serves all three editions, so it cannot tell them apart; the program code and the setup
// name can.
constexpr ProductRecord kVelmora{
    {"QVLR", "QVLB", "QVLT"},
    {"velmora", "velmora", "velmora"},
    {"Velmora Setup.exe", "Velmora Beta Setup.exe", "Velmora Public Test Setup.exe"},
    0,
    kVelmoraTextKeys,
    kVelmoraImages,
};
constexpr ProductRecord kBrindlemark{
    {"QBRR", "QBRB", "QBRT"},
    {"brind", "brind", "brind"},
    {"Brindlemark Setup.exe", "Brindlemark Beta Setup.exe", "Brindlemark Public Test Setup.exe"},
    0,
    kBrindlemarkTextKeys,
    kBrindlemarkImages,
};

}  // namespace

// The extra element is the end entry. Its index, 6, equals kNoProductIndex, but its null record
// ends a search before that index is compared.
const ProductTableEntry ProductTable[kProductCount + 1] = {
    {0, &kMorthane}, {1, &kZephrane},    {2, &kVastmoor},          {3, &kQuorlith},
    {4, &kVelmora},  {5, &kBrindlemark}, {kProductCount, nullptr},
};

// Compares indexes instead of subscripting, so any value may be passed, negative ones included.
// For 2 it passes two entries and returns the third one's record; for 6 it passes all six, meets
// the null record and returns null.
const ProductRecord* FindProductRecord(int32_t productIndex) {
    for (const ProductTableEntry* entry = ProductTable; entry->record != nullptr; ++entry) {
        if (entry->index == productIndex) return entry->record;
    }
    return nullptr;
}

}  // namespace Bootstrapper
