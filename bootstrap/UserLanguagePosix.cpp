/*
 * Turns a POSIX locale name into a Windows language id by table lookup, and picks the user's
 * locale from the environment. LanguageIdForPosixLocale cuts the name into language and territory,
 * checks the form of both, then looks up the primary language. Only Chinese, Spanish and
 * Portuguese go on to a territory table; other languages take the default sub-language. The two
 * numbers are then packed into one id, with 0 standing for a name that is malformed or unknown.
 */
#include "bootstrap/UserLanguagePosix.h"

#include <cstdlib>
#include <string_view>

#include "base/string/String.h"

namespace Bootstrapper {

namespace {

// One table row. The id is a primary language in kPrimaryLanguages and a sub-language in the
// territory tables.
struct Code {
    const char* name;
    uint16_t id;
};

// ISO 639 language codes and their Windows primary language ids. Languages missing here give
// the neutral language, which shows English just as their real id would.
constexpr Code kPrimaryLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"nb", 0x14}, {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16},
    {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C},
    {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23},
    {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2A},
};

// These three must equal the ids in kPrimaryLanguages, since they decide which territory table is
// used.
constexpr uint16_t kChinese = 0x04;
constexpr uint16_t kSpanish = 0x0A;
constexpr uint16_t kPortuguese = 0x16;
constexpr uint16_t kDefaultSublanguage = 0x01;

// Sub-languages where the territory tells variants apart; the first row of each list is the
// one for a name without a territory.
constexpr Code kChineseTerritories[] = {
    {"CN", 0x02}, {"TW", 0x01}, {"HK", 0x03}, {"SG", 0x04}, {"MO", 0x05}};
// Spain's is the modern sort (0x0C0A), the id Windows gives Spanish of Spain.
constexpr Code kSpanishTerritories[] = {
    {"ES", 0x03}, {"MX", 0x02}, {"GT", 0x04},  {"CR", 0x05}, {"PA", 0x06}, {"DO", 0x07},
    {"VE", 0x08}, {"CO", 0x09}, {"PE", 0x0A},  {"AR", 0x0B}, {"EC", 0x0C}, {"CL", 0x0D},
    {"UY", 0x0E}, {"PY", 0x0F}, {"BO", 0x10},  {"SV", 0x11}, {"HN", 0x12}, {"NI", 0x13},
    {"PR", 0x14}, {"US", 0x15}, {"419", 0x16}, {"CU", 0x17}};
constexpr uint16_t kSpanishElsewhere = 0x16;  // Latin America
constexpr Code kPortugueseTerritories[] = {{"BR", 0x01}, {"PT", 0x02}};

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// True for an empty text, so callers check the length as well.
bool AllOf(std::string_view text, bool (*test)(char)) {
    for (char c : text) {
        if (!test(c)) return false;
    }
    return true;
}

// Equality ignoring ASCII case; the tables hold lower-case languages and upper-case territories.
bool SameCode(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (Quillmar::String::AsciiToUpper(a[i]) != Quillmar::String::AsciiToUpper(b[i])) {
            return false;
        }
    }
    // Both must end together: "d" or "deu" against "de" matches as far as it goes but is not the
    // same code.
    return i == a.size() && b[i] == '\0';
}

template <size_t N>
const Code* Lookup(const Code (&table)[N], std::string_view name) {
    for (const Code& code : table) {
        if (SameCode(name, code.name)) return &code;
    }
    return nullptr;
}

// No territory takes the first row, so the order of the tables matters there; an unlisted
// territory takes elsewhere.
template <size_t N>
uint16_t Sublanguage(const Code (&table)[N], std::string_view territory, uint16_t elsewhere) {
    if (territory.empty()) return table[0].id;
    const Code* code = Lookup(table, territory);
    return code != nullptr ? code->id : elsewhere;
}

}  // namespace

uint16_t LanguageIdForPosixLocale(std::string_view name) {
    // Cut before looking for '_', so that an underscore in a codeset or modifier is not taken for
    // the separator. Without '.' or '@' the whole name stays.
    name = name.substr(0, name.find_first_of(".@"));
    const size_t separator = name.find('_');
    const std::string_view language = name.substr(0, separator);
    const std::string_view territory =
        separator == std::string_view::npos ? std::string_view() : name.substr(separator + 1);

    if (language.size() < 2 || language.size() > 3 || !AllOf(language, IsAsciiLetter)) return 0;
    // Tests the separator and not an empty territory: "de" is accepted, while "de_" is refused.
    if (separator != std::string_view::npos &&
        !((territory.size() == 2 && AllOf(territory, IsAsciiLetter)) ||
          (territory.size() == 3 && AllOf(territory, IsAsciiDigit)))) {
        return 0;
    }
    const Code* primary = Lookup(kPrimaryLanguages, language);
    if (primary == nullptr) return 0;

    uint16_t sublanguage = kDefaultSublanguage;
    if (primary->id == kChinese) {
        sublanguage = Sublanguage(kChineseTerritories, territory, kChineseTerritories[0].id);
    } else if (primary->id == kSpanish) {
        sublanguage = Sublanguage(kSpanishTerritories, territory, kSpanishElsewhere);
    } else if (primary->id == kPortuguese) {
        // An unlisted territory gets the same sub-language as Brazil, so "pt_AO" gives 0x0416.
        sublanguage = Sublanguage(kPortugueseTerritories, territory, kDefaultSublanguage);
    }
    // For "zh_HK", 0x03 << 10 is 0x0C00, and with 0x04 that makes 0x0C04. The largest sub-language
    // here, 0x17, gives 0x5C00 and still fits in 16 bits.
    return static_cast<uint16_t>(sublanguage << 10 | primary->id);
}

uint16_t UserDefaultLanguageId() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first non-empty variable decides even if its name gives 0; later ones are not tried.
        if (value != nullptr && *value != '\0') return LanguageIdForPosixLocale(value);
    }
    return 0;
}

}  // namespace Bootstrapper
