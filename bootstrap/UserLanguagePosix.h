#pragma once
#include <cstdint>
#include <string_view>

#include "bootstrap/UserLanguage.h"

namespace Bootstrapper {

// The Windows language id of a POSIX locale name, language[_territory][.codeset][@modifier]:
// "de_DE.UTF-8" gives 0x0407, "zh_TW" 0x0404, "es_ES@euro" 0x0C0A. Only the language and the
// territory count; Chinese without a territory is that of China, Spanish without one that of
// Spain. 0 for "C", "POSIX", an unknown language, and any name whose language is not 2 or 3
// letters or whose territory is not 2 letters or 3 digits. The name is never used otherwise.
uint16_t LanguageIdForPosixLocale(std::string_view name);

// UserDefaultLanguageId reads the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty, as the C library does for messages, and gives LanguageIdForPosixLocale of it; 0 when
// none is set.

}  // namespace Bootstrapper
