#pragma once
#include <cstdint>

namespace Bootstrapper {

// The user's default interface language as a Windows language id: the primary language in the
// low 10 bits, the sub-language above them (0x0407 German, 0x0404 Chinese of Taiwan). 0, the
// neutral language, when the system names none that the program knows.
uint16_t UserDefaultLanguageId();

}  // namespace Bootstrapper
