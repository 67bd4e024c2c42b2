#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// The compiled-in error catalogs: per component ("BTS" for the bootstrapper's own codes, "AGT"
// for the update agent's), the texts of every code in fourteen locale blocks. The blobs are
// generated at build time by tools/make_error_catalogs.py from bootstrap/errors/*.txt.
namespace Bootstrapper {

// One entry of the component table; the table ends with an entry whose component is null.
struct ErrorCatalogComponent {
    const char* component;
    const unsigned char* blob;
    size_t size;
};
// "AGT", then "BTS".
extern const ErrorCatalogComponent kErrorCatalogComponents[];

// A read-only view of one catalog blob, which must outlive it. A blob whose header, code list,
// locale table or block offsets do not fit in its size is taken as a catalog without codes;
// a text whose offset or terminator lies outside the blob is not found.
class ErrorCatalog {
public:
    // Indexes the codes and selects the "enUS" block (none when the blob lacks one).
    ErrorCatalog(const unsigned char* blob, size_t size);

    ErrorCatalog(const ErrorCatalog&) = delete;
    ErrorCatalog& operator=(const ErrorCatalog&) = delete;

    // Selects the first block, in locale-table order, whose four-character name equals the
    // first four bytes of name (case counts). False, with the selection kept, when none does.
    bool SelectLocale(std::string_view name);

    // The selected block's text of code: zero-terminated UTF-8 inside the blob. Null when no
    // block is selected or the catalog lacks the code.
    const char* Find(int32_t code) const;

    // The codes in catalog order (ascending), and their number.
    uint32_t CodeCount() const { return codeCount_; }
    int32_t CodeAt(uint32_t index) const;

private:
    uint32_t ReadU32(size_t offset) const;

    const unsigned char* blob_;
    size_t size_;
    uint32_t codeCount_ = 0;
    uint32_t blockCount_ = 0;
    size_t selectedBlock_ = 0;  // offset of the selected block; 0 when none is
    std::unordered_map<int32_t, uint32_t> indexOfCode_;
};

// Builds the catalog of every component, remembers localeName as the catalog locale and
// selects its block in each catalog that has one ("enUS" stays selected otherwise). Replaces
// catalogs loaded before. Called once, on the main thread, before any other thread reads the
// catalogs; the catalog locale does not follow later changes of the interface language.
void LoadErrorCatalogs(std::string_view localeName);
// LoadErrorCatalogs with the current interface language (CurrentLocaleName).
void LoadErrorCatalogs();
// Deletes every catalog. Nothing may read them meanwhile.
void ClearErrorCatalogs();

// The loaded catalog of the component, or null.
const ErrorCatalog* FindErrorCatalog(std::string_view component);

// The locale with which the catalogs were last loaded; empty before the first load.
const std::string& ErrorCatalogLocale();

}  // namespace Bootstrapper
