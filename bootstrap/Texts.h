#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The user-interface texts in twelve languages, the current interface language, and two small
// locale services: the byte-size text of the install form and the patch region of a locale.
//
// The texts are compiled in (bootstrap/texts/*.txt, packed at build time). The tables are built
// at static initialisation and live until exit. The current language is chosen on the main
// thread before other threads start and only read afterwards; the functions below never block.
namespace Bootstrapper {

inline constexpr int kLanguageCount = 12;
// The languages in the order of the packed table.
inline constexpr std::array<std::string_view, kLanguageCount> kLanguageCodes = {
    "enUS", "deDE", "esES", "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};

// Twelve ordered maps from key to text, keys compared byte for byte, one map per language.
class TextTables {
public:
    using Table = std::map<std::string_view, std::string_view, std::less<>>;

    TextTables() = default;
    // Reads a packed table: per entry, the key and then its text in each language in the order
    // of kLanguageCodes, each ended by a NUL; an entry with an empty key ends the table. Reading
    // also stops at the end of the data, and an entry cut short there is left out, so no byte
    // outside the data is ever read. A key given twice keeps its first texts. The tables point
    // into the packed data, which must outlive them.
    explicit TextTables(std::string_view packed);

    // The texts of a language (0 to 11); an empty table for any other number.
    const Table& Language(int language) const;
    // The text, NUL-terminated inside the packed data; null when the key is absent or the
    // language number is out of range.
    const char* Find(int language, std::string_view key) const;
    // Keys of the first language.
    size_t KeyCount() const { return tables_[0].size(); }

private:
    Table tables_[kLanguageCount];
};

// The compiled-in packed table, and the tables built from it for the whole process (empty
// after UnloadLocalizedTables).
std::string_view PackedTextTable();
const TextTables& LocalizedTables();

// Builds the process-wide tables once, with a use of the base library's "GlobalUse" module so
// that the base library outlives them, makes English current, then preselects the user's
// default language (SelectLocaleFromSystem). Runs at static initialisation; a call while the
// tables are loaded does nothing.
void LoadLocalizedTables();
// Gives back the use and frees the tables; afterwards every key is shown in braces and the
// language is English. Runs at exit; nothing may read the tables meanwhile.
void UnloadLocalizedTables();

// 2 to 16 characters of [A-Za-z0-9_-]: the only locale codes taken from outside.
bool IsValidLocaleCode(std::string_view code);

// Makes English current, then the table the name selects, ignoring case: "English", "enUS",
// "en_US"; "Korean", "koKR", "ko_KR"; "French", "frFR", "fr_FR"; "German", "deDE", "de_DE";
// "Spanish", "esES", "es_ES"; "zh_TW", "zhTW", "enTW"; "zh_CN", "zhCN", "enCN"; "es_MX",
// "esMX"; "ru_RU", "ruRU"; "it_IT", "itIT"; "pl_PL", "plPL"; "pt_BR", "ptBR", "ptPT". Any other
// name, an empty one, or one that is not a valid locale code keeps English.
void SelectLocaleByName(std::string_view name);
// The current language's four-letter code, "enUS" to "zhTW"; a static text.
const char* CurrentLocaleName();

// The current language's text of key, or "{key}" when its table lacks the key. Never fails.
std::string LocalizedText(std::string_view key);

// The byte count in the current language's unit texts (keys "Bytes" to "Terabytes", steps of
// 1000, zero shown in kilobytes), the number printed with two decimals and cut to three digits
// ("123", "12.3", "1.23", and "1000" for values that round up to it), with a decimal comma for
// deDE, esES, frFR, itIT, plPL and ruRU. Never depends on the process locale.
std::string FormatByteSize(uint64_t bytes);

// The patch region of a locale ("US", "EU", "KR", "CN" or "SG"), keys ignoring case; "US" for
// a locale the map lacks or one that is not a valid locale code.
std::string RegionForLocale(std::string_view locale);

// The code of a Windows language id: by its primary language (id & 0x3FF) 4 gives "zhTW" when
// id & 0xFC00 is 0x400 and "zhCN" otherwise, 7 "deDE", 10 "esES" when id & 0xFC00 is 0xC00 and
// "esMX" otherwise, 12 "frFR", 16 "itIT", 18 "koKR", 21 "plPL", 22 "ptBR", 25 and 35 "ruRU";
// every other language "enUS".
const char* LocaleCodeForLanguageId(uint16_t languageId);
// SelectLocaleByName with the code of the user's default language (UserLanguage.h).
void SelectLocaleFromSystem();

}  // namespace Bootstrapper
