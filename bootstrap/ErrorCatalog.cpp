/*
 * Reads compiled-in binary catalogs of error texts and keeps one per component. The constructor
 * checks a blob's tables and indexes its codes; SelectLocale then picks a block, and Find follows
 * that block's offsets to a text inside the blob. LoadErrorCatalogs fills the shared map that
 * FindErrorCatalog reads. The map has no lock, so loading and clearing must not overlap with
 * reads.
 */
#include "bootstrap/ErrorCatalog.h"

#include <cstring>
#include <map>
#include <memory>

#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace {

// The header is followed by 4 bytes per code, then by 8 bytes per locale: a four-character name
// and the offset of its block.
constexpr size_t kHeaderSize = 12;
constexpr size_t kLocaleEntrySize = 8;
constexpr size_t kLocaleNameSize = 4;

// Ordered by component name; a function-local object so that it is there for every caller
// during static initialisation and empties itself at exit.
struct LoadedCatalogs {
    std::map<std::string, std::unique_ptr<ErrorCatalog>, std::less<>> byComponent;
    std::string locale;
};

LoadedCatalogs& Loaded() {
    static LoadedCatalogs loaded;
    return loaded;
}

}  // namespace

ErrorCatalog::ErrorCatalog(const unsigned char* blob, size_t size)
    : blob_(blob), size_(blob ? size : 0) {
    // An early return leaves both counts at 0, which makes lookups fail without touching the blob.
    if (size_ < kHeaderSize) return;
    const uint64_t codes = ReadU32(8);
    const uint64_t blocks = ReadU32(4);
    // Computed in 64 bits so that huge counts cannot wrap. Two codes and three locales give 12 + 8
    // + 24 = 44.
    const uint64_t tableEnd = kHeaderSize + 4 * codes + kLocaleEntrySize * blocks;
    if (tableEnd > size_) return;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t block = ReadU32(kHeaderSize + 4 * codes + kLocaleEntrySize * b + 4);
        // Each block opens with one 4-byte offset per code, which must fit. Blocks lie past the
        // tables, so offset 0 is free to mean that none is selected.
        if (block < tableEnd || block + 4 * codes > size_) return;
    }
    codeCount_ = static_cast<uint32_t>(codes);
    blockCount_ = static_cast<uint32_t>(blocks);
    indexOfCode_.reserve(codeCount_);
    // emplace keeps the first index if a code is listed twice.
    for (uint32_t i = 0; i < codeCount_; ++i) indexOfCode_.emplace(CodeAt(i), i);
    SelectLocale("enUS");
}

bool ErrorCatalog::SelectLocale(std::string_view name) {
    // The comparison below reads four bytes of name, so a shorter one is refused.
    if (name.size() < kLocaleNameSize) return false;
    const size_t table = kHeaderSize + 4 * size_t{codeCount_};
    for (uint32_t b = 0; b < blockCount_; ++b) {
        const size_t entry = table + kLocaleEntrySize * b;
        if (std::memcmp(blob_ + entry, name.data(), kLocaleNameSize) == 0) {
            selectedBlock_ = ReadU32(entry + kLocaleNameSize);
            return true;
        }
    }
    return false;
}

const char* ErrorCatalog::Find(int32_t code) const {
    if (selectedBlock_ == 0) return nullptr;
    const auto found = indexOfCode_.find(code);
    if (found == indexOfCode_.end()) return nullptr;
    // Text offsets count from the start of the block, not of the blob.
    const uint64_t text = uint64_t{selectedBlock_} + ReadU32(selectedBlock_ + 4 * found->second);
    if (text >= size_) return nullptr;
    const char* start = reinterpret_cast<const char*>(blob_ + text);
    // Without a terminator before the end of the blob, a caller would read past it.
    if (std::memchr(start, '\0', size_ - text) == nullptr) return nullptr;
    return start;
}

int32_t ErrorCatalog::CodeAt(uint32_t index) const {
    if (index >= codeCount_) return 0;
    return static_cast<int32_t>(ReadU32(kHeaderSize + 4 * size_t{index}));
}

uint32_t ErrorCatalog::ReadU32(size_t offset) const {
    const unsigned char* p = blob_ + offset;
    // Assembled byte by byte, least significant first, so neither alignment nor the machine's byte
    // order matters.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void LoadErrorCatalogs(std::string_view localeName) {
    LoadedCatalogs& loaded = Loaded();
    loaded.locale = std::string(localeName);
    for (const ErrorCatalogComponent* c = kErrorCatalogComponents; c->component; ++c) {
        auto catalog = std::make_unique<ErrorCatalog>(c->blob, c->size);
        catalog->SelectLocale(loaded.locale);
        // Destroys the component's earlier catalog, so pointers from FindErrorCatalog do not
        // survive a reload.
        loaded.byComponent[c->component] = std::move(catalog);
    }
}

void LoadErrorCatalogs() {
    LoadErrorCatalogs(CurrentLocaleName());
}

void ClearErrorCatalogs() {
    // The remembered locale stays; only the catalogs go.
    Loaded().byComponent.clear();
}

const ErrorCatalog* FindErrorCatalog(std::string_view component) {
    const LoadedCatalogs& loaded = Loaded();
    const auto found = loaded.byComponent.find(component);
    return found == loaded.byComponent.end() ? nullptr : found->second.get();
}

const std::string& ErrorCatalogLocale() {
    return Loaded().locale;
}

}  // namespace Bootstrapper
