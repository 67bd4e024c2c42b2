/*
 * Keeps the localized texts and the current language, an index shared by the whole process. The
 * packed text data is split into one table per language at static initialisation, or earlier if a
 * reader needs it first, and freed at exit. Loading also turns the user's system language id into
 * a locale code, and that code into the language index. LocalizedText and FormatByteSize depend on
 * this index, while RegionForLocale looks only at its argument and a fixed map.
 */
#include "bootstrap/Texts.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "TextTableData.h"
#include "base/hash/Fnv.h"
#include "base/string/Printf.h"
#include "base/string/String.h"
#include "base/using/Using.h"
#include "bootstrap/UserLanguage.h"

namespace Bootstrapper {

namespace {

constexpr int kEnglish = 0;

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Quillmar::String::AsciiToUpper(a[i]) != Quillmar::String::AsciiToUpper(b[i])) {
            return false;
        }
    }
    return true;
}

// Process-wide state. Constant-initialised, so it is usable from any static initialiser.
enum Phase { kNotLoaded, kLoaded, kUnloaded };
// Serialises loading and unloading. Readers do not take it; they rely on the atomics below.
constinit std::mutex loadMutex;
constinit std::atomic<const TextTables*> loadedTables{nullptr};
constinit std::atomic<int> phase{kNotLoaded};
constinit std::atomic<int> currentLanguage{kEnglish};

// A reader that comes before the static initialiser of this file (from another file's
// initialiser) loads the tables itself; after unloading they stay unloaded.
const TextTables* Tables() {
    if (phase.load(std::memory_order_acquire) == kNotLoaded) LoadLocalizedTables();
    return loadedTables.load(std::memory_order_acquire);
}

// The language is an index into the per-language tables, kLanguageCodes and kDecimalComma, so the
// numbers here must follow the order of those arrays.
struct LocaleName {
    const char* name;
    int language;
};

// Compared in this order; the first match wins.
constexpr LocaleName kLocaleNames[] = {
    {"English", 0}, {"enUS", 0},  {"en_US", 0}, {"Korean", 6}, {"koKR", 6},  {"ko_KR", 6},
    {"French", 4},  {"frFR", 4},  {"fr_FR", 4}, {"German", 1}, {"deDE", 1},  {"de_DE", 1},
    {"Spanish", 2}, {"esES", 2},  {"es_ES", 2}, {"zh_TW", 11}, {"zhTW", 11}, {"enTW", 11},
    {"zh_CN", 10},  {"zhCN", 10}, {"enCN", 10}, {"es_MX", 3},  {"esMX", 3},  {"ru_RU", 9},
    {"ruRU", 9},    {"it_IT", 5}, {"itIT", 5},  {"pl_PL", 7},  {"plPL", 7},  {"pt_BR", 8},
    {"ptBR", 8},    {"ptPT", 8},
};

// deDE, esES, frFR, itIT, plPL, ruRU.
constexpr bool kDecimalComma[kLanguageCount] = {false, true, true,  false, true,  true,
                                                false, true, false, true,  false, false};

// Hashes the upper-cased text because SameIgnoringCase ignores case: keys that compare equal must
// hash alike, or "dede" would miss the entry "deDE".
struct UpperHash {
    size_t operator()(std::string_view text) const {
        return static_cast<size_t>(Quillmar::Hash::Fnv1a64Upper(text.data(), text.size()));
    }
};
struct SameIgnoringCase {
    bool operator()(std::string_view a, std::string_view b) const {
        return EqualIgnoringCase(a, b);
    }
};
using RegionMap =
    std::unordered_map<std::string_view, std::string_view, UpperHash, SameIgnoringCase>;

// Never destroyed, so that a static destructor elsewhere may still ask for a region.
const RegionMap& Regions() {
    static const RegionMap* regions = new RegionMap{
        {"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"},
        {"esES", "EU"}, {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"},
        {"ruRU", "EU"}, {"koKR", "KR"}, {"enTW", "KR"}, {"zhTW", "KR"}, {"enCN", "CN"},
        {"zhCN", "CN"}, {"enSG", "SG"},
    };
    return *regions;
}
// Builds both at static initialisation and frees the tables at exit.
struct TablesLifetime {
    TablesLifetime() {
        Regions();
        LoadLocalizedTables();
    }
    ~TablesLifetime() { UnloadLocalizedTables(); }
};
TablesLifetime tablesLifetime;

// The "%.2f" text of value cut to three digits: the text ends before the decimal point when
// three or more digits precede it, else right after the third digit.
std::string CutToThreeDigits(double value) {
    char number[16];
    const std::to_chars_result printed =
        std::to_chars(number, number + sizeof number - 1, value, std::chars_format::fixed, 2);
    if (printed.ec != std::errc()) return std::string();  // not reached: at most 1.9e7 here
    const std::string_view text(number, static_cast<size_t>(printed.ptr - number));
    int digits = 0;
    bool pointSeen = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (digits >= 3) return std::string(text.substr(0, i));
            pointSeen = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
            if (pointSeen && digits >= 3) return std::string(text.substr(0, i + 1));
        }
    }
    return std::string(text);
}

}  // namespace

// The packed data is a run of records, each a key followed by kLanguageCount texts, every piece
// ended by a NUL. An empty key or the end of the data stops the reading. The tables point into the
// packed data, which must therefore outlive them.
TextTables::TextTables(std::string_view packed) {
    size_t position = 0;
    auto next = [&](std::string_view* text) {
        const size_t end = packed.find('\0', position);
        // A last piece without its NUL counts as the end, since Find hands out pointers that
        // callers read up to the NUL.
        if (end == std::string_view::npos) return false;
        *text = packed.substr(position, end - position);
        position = end + 1;
        return true;
    };
    for (;;) {
        std::string_view key;
        if (!next(&key) || key.empty()) return;
        // All texts of a record are collected before any is stored, so a record cut short is left
        // out of every language rather than only some.
        std::string_view texts[kLanguageCount];
        for (std::string_view& text : texts) {
            if (!next(&text)) return;
        }
        for (int language = 0; language < kLanguageCount; ++language) {
            tables_[language].emplace(key, texts[language]);
        }
    }
}

// An index out of range yields a shared empty table, so callers can look up keys without checking
// first.
const TextTables::Table& TextTables::Language(int language) const {
    static const Table empty;
    return language >= 0 && language < kLanguageCount ? tables_[language] : empty;
}

const char* TextTables::Find(int language, std::string_view key) const {
    if (language < 0 || language >= kLanguageCount) return nullptr;
    const auto found = tables_[language].find(key);
    // Every text is followed by its NUL inside the packed data.
    return found != tables_[language].end() ? found->second.data() : nullptr;
}

std::string_view PackedTextTable() {
    return std::string_view(Generated::kPackedTextTable, Generated::kPackedTextTableSize);
}

// Once the tables are unloaded, callers get an empty set that is never freed. A reference to the
// loaded set must not be kept past UnloadLocalizedTables.
const TextTables& LocalizedTables() {
    static const TextTables* const none = new TextTables();
    const TextTables* tables = Tables();
    return tables != nullptr ? *tables : *none;
}

void LoadLocalizedTables() {
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        // Readers that race to load meet here, and only the first builds the tables. A repeated
        // call leaves at once, so it also keeps a language chosen since by SelectLocaleByName.
        if (phase.load(std::memory_order_relaxed) == kLoaded) return;
        Quillmar::Using::AddUse(Quillmar::Using::kGlobalUse);
        loadedTables.store(new TextTables(PackedTextTable()), std::memory_order_release);
        currentLanguage.store(kEnglish, std::memory_order_relaxed);
        // Stored after the table pointer, so a reader that sees kLoaded also sees the tables.
        phase.store(kLoaded, std::memory_order_release);
    }
    SelectLocaleFromSystem();
}

void UnloadLocalizedTables() {
    std::lock_guard<std::mutex> lock(loadMutex);
    // Only a loaded state is undone, which keeps each ReleaseUse paired with one AddUse when this
    // is called twice.
    if (phase.load(std::memory_order_relaxed) != kLoaded) return;
    // Moving to kUnloaded rather than back to kNotLoaded stops Tables from loading again for a
    // late reader. An explicit LoadLocalizedTables still would.
    phase.store(kUnloaded, std::memory_order_release);
    currentLanguage.store(kEnglish, std::memory_order_relaxed);
    delete loadedTables.exchange(nullptr, std::memory_order_acq_rel);
    Quillmar::Using::ReleaseUse(Quillmar::Using::kGlobalUse);
}

// Accepts 2 to 16 ASCII letters, digits, underscores or hyphens. "en_US" passes; "en_US.UTF-8"
// fails because of its dot.
bool IsValidLocaleCode(std::string_view code) {
    if (code.size() < 2 || code.size() > 16) return false;
    for (char c : code) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

void SelectLocaleByName(std::string_view name) {
    // English is set first, so an invalid or unlisted name ends in English and not in the
    // previously chosen language.
    currentLanguage.store(kEnglish, std::memory_order_relaxed);
    if (!IsValidLocaleCode(name)) return;
    for (const LocaleName& entry : kLocaleNames) {
        if (EqualIgnoringCase(name, entry.name)) {
            currentLanguage.store(entry.language, std::memory_order_relaxed);
            return;
        }
    }
}

const char* CurrentLocaleName() {
    // The index needs no range check, as every store to it takes kEnglish or a value from
    // kLocaleNames.
    return kLanguageCodes[currentLanguage.load(std::memory_order_relaxed)].data();
}

std::string LocalizedText(std::string_view key) {
    const TextTables* tables = Tables();
    const char* text = tables != nullptr
                           ? tables->Find(currentLanguage.load(std::memory_order_relaxed), key)
                           : nullptr;
    if (text != nullptr) return text;
    // A key without a text is shown in braces, such as "{Bytes}", so the gap is visible and the
    // caller still gets a string.
    std::string braced;
    braced.reserve(key.size() + 2);
    braced += '{';
    braced += key;
    braced += '}';
    return braced;
}

std::string FormatByteSize(uint64_t bytes) {
    static constexpr const char* kUnitKeys[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes",
                                                "Terabytes"};
    constexpr int kLastUnit = 4;
    double value = 0;
    int unit = 1;  // zero is shown in kilobytes
    if (bytes != 0) {
        value = static_cast<double>(bytes);
        unit = 0;
        // Units step by 1000, not 1024: 1234567 bytes become 1.234567 after two divisions and show
        // as "1.23" megabytes. Terabytes are the last unit, so larger sizes just get a longer
        // number.
        while (value >= 1000 && unit < kLastUnit) {
            value /= 1000;
            ++unit;
        }
    }
    std::string number = CutToThreeDigits(value);
    // Done after the cut, because CutToThreeDigits looks for a point. In German "1.23" becomes
    // "1,23".
    if (kDecimalComma[currentLanguage.load(std::memory_order_relaxed)]) {
        for (char& c : number) {
            if (c == '.') c = ',';
        }
    }
    // The unit texts hold one "%s"; the positional printf refuses any other format outright.
    const std::string format = LocalizedText(kUnitKeys[unit]);
    char result[128];
    Quillmar::String::Printf(result, sizeof result, format.c_str(), number.c_str());
    return result;
}

std::string RegionForLocale(std::string_view locale) {
    // Case does not matter, so "dede" gives "EU". A malformed or unlisted locale falls back to
    // "US".
    if (IsValidLocaleCode(locale)) {
        const RegionMap& regions = Regions();
        const auto found = regions.find(locale);
        if (found != regions.end()) return std::string(found->second);
    }
    return "US";
}

const char* LocaleCodeForLanguageId(uint16_t languageId) {
    // The low ten bits hold the primary language and the high six the sublanguage. For 0x0404
    // these are 4 and 0x400, giving "zhTW"; 0x0804 has the same language but 0x800, giving "zhCN".
    const uint16_t sublanguageBits = languageId & 0xFC00;
    switch (languageId & 0x3FF) {
        case 4:
            return sublanguageBits == 0x400 ? "zhTW" : "zhCN";
        case 7:
            return "deDE";
        case 10:
            return sublanguageBits == 0xC00 ? "esES" : "esMX";
        case 12:
            return "frFR";
        case 16:
            return "itIT";
        case 18:
            return "koKR";
        case 21:
            return "plPL";
        case 22:
            return "ptBR";
        case 25:
        case 35:
            return "ruRU";
        default:
            return "enUS";
    }
}

// Each code that LocaleCodeForLanguageId can return must also stand in kLocaleNames, or that
// language would silently become English.
void SelectLocaleFromSystem() {
    SelectLocaleByName(LocaleCodeForLanguageId(UserDefaultLanguageId()));
}

}  // namespace Bootstrapper
