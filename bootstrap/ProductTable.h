#pragma once
#include <cstdint>

// The products this one program file serves, compiled in. Constant data: nothing here is ever
// written at run time.
namespace Bootstrapper {

// One entry of an override list; a list ends with an entry whose key is empty.
struct KeyOverride {
    const char* key;
    const char* value;
};

// Editions, as EditionIndex and Personality::ProductType number them.
enum Edition : int32_t { kEditionRetail = 0, kEditionBeta = 1, kEditionTest = 2 };
inline constexpr int32_t kEditionCount = 3;

struct ProductRecord {
    const char* programCode[kEditionCount];    // the patch service's four-letter code
    const char* uid[kEditionCount];            // the update agent's name of the product
    const char* setupFileName[kEditionCount];  // the setup program's file name
    uint8_t uidLocaleSuffix;                   // 1: the locator appends "_" + locale to the uid
    const KeyOverride* textKeys;               // user-interface key -> text-table key
    const KeyOverride* images;                 // layout image key -> asset file name
};

// A product index with its record; the table ends with an entry whose record is null.
struct ProductTableEntry {
    int32_t index;
    const ProductRecord* record;
};

inline constexpr int32_t kProductCount = 6;
inline constexpr int32_t kProductDesktopApplication = 4;
inline constexpr int32_t kProductWithInterstitial = 0;
inline constexpr int32_t kProductDefaultGame = 2;

// Products 0 to 5 in index order, then the end entry.
extern const ProductTableEntry ProductTable[kProductCount + 1];

// The record of the product index, or null when the table has none.
const ProductRecord* FindProductRecord(int32_t productIndex);

}  // namespace Bootstrapper
