/*
 * Loads an archive's list of file names, matches the lines against the tables and keeps the names
 * found there with their block indexes. AcquireListfile drives it: the first use loads the tables,
 * ReadListfile copies the text into a block and splits it, and CheckListfile turns the lines into
 * sorted names; ReleaseListfile gives the use back. Lines and names are views into the text blocks
 * or into constant strings, so they hold only while archive.listfile lives. CheckListfile relies
 * on the tables being loaded before it runs.
 */
#include "archive/Listfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "archive/FileApi.h"
#include "archive/Tables.h"
#include "archive/io/ArchivedFile.h"
#include "base/debug/Debug.h"
#include "base/lock/CriticalSection.h"

namespace Quillmar::Kelvat {
namespace {

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

void PrintLine(const char* format, std::string_view what) {
    char line[kSettingsPathSize + 96];
    // The view need not end in a zero, so its length goes in as the precision; snprintf cuts a
    // text too long for the buffer.
    std::snprintf(line, sizeof(line), format, static_cast<int>(what.size()), what.data());
    Quillmar::Debug::PrintToStderr(line);
}

// Only changes make the names differ from the tables, and an archive opened for reading has
// none; a table reload (ResetTables) drops the names with the tables.
bool KeepsListfile(const KvtArchive& archive) {
    return !(archive.flags & kArchiveForWriting);
}

void SortAndDropRepeats(std::vector<KvtListfileEntry>& names) {
    // Sorting puts equal names with equal block indexes side by side, which std::unique needs, as
    // it compares neighbours only. "a.txt" and "A.TXT" both at block 5 become one entry; at blocks
    // 5 and 3 both stay, 5 first.
    std::sort(names.begin(), names.end(), ListfileNameLess);
    // A name listed twice would be reported twice.
    names.erase(std::unique(names.begin(), names.end(),
                            [](const KvtListfileEntry& a, const KvtListfileEntry& b) {
                                return a.blockIndex == b.blockIndex && ListfileNamesEqual(a.name, b.name);
                            }),
                names.end());
}

void CheckClassic(KvtArchive& archive, KvtListfile& listfile) {
    struct Used {
        uint32_t a, b, blockIndex;
        bool seen;
    };
    std::vector<Used> used;
    for (const KvtHashEntry& entry : archive.hashEntries) {
        if (entry.blockIndex < kHashEntryDeleted) {
            used.push_back({entry.nameHashA, entry.nameHashB, entry.blockIndex, false});
        }
    }
    // Stable, so that the first of equal pairs is the first in the table.
    std::stable_sort(used.begin(), used.end(), [](const Used& x, const Used& y) {
        return x.a != y.a ? x.a < y.a : x.b < y.b;
    });
    // Gives the run of used entries with the name's hash pair, empty when there is none. The
    // comparison must order as the sort above does, or the binary search would miss entries.
    auto match = [&used](std::string_view name) {
        const uint32_t a = KvtHashName(name, kHashTypeNameA);
        const uint32_t b = KvtHashName(name, kHashTypeNameB);
        return std::equal_range(used.begin(), used.end(), Used{a, b, 0, false},
                                [](const Used& x, const Used& y) {
                                    return x.a != y.a ? x.a < y.a : x.b < y.b;
                                });
    };

    for (const char* special : kCheckedSpecialNames) {
        auto [first, last] = match(special);
        if (first == last) continue;
        listfile.names.push_back({special, kSpecialBlockIndex});
        for (auto it = first; it != last; ++it) it->seen = true;
    }
    for (std::string_view line : listfile.lines) {
        auto [first, last] = match(line);
        if (first == last) {
            PrintLine("Listfile references unknown file \"%.*s\"!\n", line);
            continue;
        }
        for (auto it = first; it != last; ++it) it->seen = true;
        // The special names were taken above, and are never listed.
        if (CheckedSpecialName(line) != nullptr) continue;
        listfile.names.push_back({line, first->blockIndex});
    }
    SortAndDropRepeats(listfile.names);
    // With no used entries all_of is true, so an empty archive counts as complete.
    const bool complete = std::all_of(used.begin(), used.end(), [](const Used& u) { return u.seen; });
    if (!complete) PrintLine("Archive \"%.*s\" has an incomplete listfile!\n", archive.name);
    archive.listfileComplete = complete ? 1 : 0;
}

void CheckExtendedOnly(KvtArchive& archive, KvtListfile& listfile) {
    const HetTable* het = archive.het.get();
    const BetTable* bet = archive.bet.get();
    // Without both tables nothing can be looked up, and -1 makes every name count as not found.
    auto find = [&](std::string_view name) -> int32_t {
        return het != nullptr && bet != nullptr ? FindHetEntry(KvtNameHash64(name), *het, *bet)
                                                : -1;
    };
    for (const char* special : kCheckedSpecialNames) {
        if (find(special) >= 0) listfile.names.push_back({special, kSpecialBlockIndex});
    }
    for (std::string_view line : listfile.lines) {
        if (CheckedSpecialName(line) != nullptr) continue;
        const int32_t index = find(line);
        if (index < 0) {
            PrintLine("Listfile references unknown file \"%.*s\"!\n", line);
            continue;
        }
        listfile.names.push_back({line, static_cast<uint32_t>(index)});
    }
    SortAndDropRepeats(listfile.names);
    // The HET keeps no names to count unnamed entries by.
    archive.listfileComplete = 1;
}

}  // namespace

bool ListfileNamesEqual(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return UpperAscii(x) == UpperAscii(y); });
}

const char* CheckedSpecialName(std::string_view name) {
    for (const char* special : kCheckedSpecialNames) {
        if (ListfileNamesEqual(name, special)) return special;
    }
    return nullptr;
}

void FreeListfile(KvtListfile* listfile) {
    delete listfile;
}

KvtListfile& ListfileOf(KvtArchive& archive) {
    // The deleter goes in with the pointer, so a later reset of archive.listfile frees the text
    // blocks and ends all views into them.
    if (archive.listfile == nullptr) archive.listfile = {new KvtListfile, &FreeListfile};
    return *archive.listfile;
}

void SplitListfileText(std::string_view text, std::vector<std::string_view>& lines) {
    size_t at = 0;
    while (at < text.size()) {
        // The length 3 makes the zero a separator too, which ReadListfile needs after turning CR
        // and LF into zeros. In "a\r\nb" the CR ends "a", the LF at 2 gives an empty line that is
        // dropped, and "b" runs to the end.
        size_t end = text.find_first_of(std::string_view("\r\n\0", 3), at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.size() <= kMaxListfileNameLength) lines.push_back(line);
        at = end + 1;
    }
}

bool ListfileNameLess(const KvtListfileEntry& a, const KvtListfileEntry& b) {
    const size_t common = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < common; ++i) {
        const char x = UpperAscii(a.name[i]), y = UpperAscii(b.name[i]);
        // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.blockIndex > b.blockIndex;
}

SpecialFileOpen OpenSpecialFile(KvtArchive& archive, const char* name,
                                System_Kelvat::HZFILERecord** out, KvtBlockEntry* entry,
                                uint32_t* blockIndex) {
    *out = nullptr;
    const std::optional<uint32_t> index = FindBlockIndex(archive, name);
    if (!index || !GetBlockEntry(archive, *index, entry) || !(entry->flags & kBlockExists)) {
        return SpecialFileOpen::kAbsent;
    }
    // An entry that exists but carries kBlockMarker is reported as failed, so callers can tell it
    // from a missing one.
    if (entry->flags & kBlockMarker) return SpecialFileOpen::kFailed;
    if (blockIndex != nullptr) *blockIndex = *index;
    if (!System_Kelvat::OpenArchivedFile(name, 0, &archive, *entry, *index, kOpenFileNoArchiveUse,
                                         out)) {
        *out = nullptr;
        return SpecialFileOpen::kFailed;
    }
    return SpecialFileOpen::kOpened;
}

bool ReadOpenFileWhole(System_Kelvat::HZFILERecord* file, uint64_t size, std::vector<char>& out) {
    try {
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    ZFileSetFilePosition(file, 0);
    uint64_t at = 0;
    while (at < size) {
        // The read count is 32 bits wide, so a large file goes in steps of at most 1 GiB: 2.5 GiB
        // would take three reads.
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - at, 1u << 30));
        uint32_t got = 0;
        if (!ZFileReadFile(file, out.data() + at, want, &got) || got != want) return false;
        at += got;
    }
    return true;
}

bool ReadListfileText(KvtArchive& archive, std::vector<char>& text) {
    System_Kelvat::HZFILERecord* file = nullptr;
    KvtBlockEntry entry;
    if (OpenSpecialFile(archive, kListfileName, &file, &entry, nullptr) !=
        SpecialFileOpen::kOpened) {
        return false;
    }
    const uint64_t size = ZFileGetFileSize(file);
    // The size is tested before any memory is taken for it. The file is closed on both outcomes,
    // and only a listfile that opened but did not read sets the error here.
    const bool read = size <= kMaxListfileSize && ReadOpenFileWhole(file, size, text);
    ZFileCloseFile(file);
    if (!read) SetArchiveError(ZFILE_ERROR_FILE_INVALID, "ReadListfile - %s", archive.name);
    return read;
}

bool ReadListfile(KvtListfile& listfile, KvtArchive& archive) {
    std::vector<char> text;
    if (!ReadListfileText(archive, text)) return false;
    KvtListfile::TextBlock block;
    block.text.reset(new (std::nothrow) char[text.size() + 1]);
    if (block.text == nullptr) return false;
    // Used equals size, so AddListfileName finds no room here and starts a block of its own. Text
    // of 10 bytes gives 11 for both.
    block.size = block.used = text.size() + 1;
    // Every line ends at a zero of its own, so that names can be passed on as they stand.
    for (size_t i = 0; i < text.size(); ++i) {
        block.text[i] = text[i] == '\r' || text[i] == '\n' ? '\0' : text[i];
    }
    block.text[text.size()] = '\0';
    SplitListfileText(std::string_view(block.text.get(), text.size()), listfile.lines);
    // Moving the block moves only the pointer to its text, so the views just put into lines stay
    // valid, also when the vector grows.
    listfile.blocks.push_back(std::move(block));
    return true;
}

void CheckListfile(KvtArchive& archive) {
    KvtListfile& listfile = ListfileOf(archive);
    listfile.names.clear();
    // An archive with any classic hash entries is checked by them alone, even if it has a HET as
    // well.
    if (archive.hashEntries.empty()) {
        CheckExtendedOnly(archive, listfile);
    } else {
        CheckClassic(archive, listfile);
    }
}

const char* AddListfileName(KvtListfile& listfile, std::string_view name, uint32_t blockIndex) {
    const size_t needed = name.size() + 1;
    if (needed > kListfileBlockSize) return nullptr;
    // A name is never split over blocks: if the rest of the last block is too small, it is left
    // unused. Names of 259 bytes need 260 each, so 1000 of them fill a block exactly.
    if (listfile.blocks.empty() || listfile.blocks.back().size - listfile.blocks.back().used < needed) {
        KvtListfile::TextBlock block;
        block.text.reset(new (std::nothrow) char[kListfileBlockSize]);
        if (block.text == nullptr) return nullptr;
        block.size = kListfileBlockSize;
        listfile.blocks.push_back(std::move(block));
    }
    KvtListfile::TextBlock& last = listfile.blocks.back();
    char* copy = last.text.get() + last.used;
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    last.used += needed;
    listfile.names.push_back({std::string_view(copy, name.size()), blockIndex});
    return copy;
}

bool AcquireListfile(KvtArchive& archive) {
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    // The count goes up even when the result is false, so each call needs its own ReleaseListfile.
    // Uses that overlap the first get the flag without reading again.
    if (archive.listfileAcquireCount++ > 0) return archive.listfileComplete != 0;
    if (KeepsListfile(archive) && archive.listfile != nullptr && archive.listfile->parsed) {
        return archive.listfileComplete != 0;
    }
    InitializeTables(archive);
    archive.listfile.reset();
    KvtListfile& listfile = ListfileOf(archive);
    // The result is not needed: without a readable listfile, lines stays empty, and CheckListfile
    // still looks for the special names and sets the flag.
    ReadListfile(listfile, archive);
    CheckListfile(archive);
    listfile.parsed = true;
    return archive.listfileComplete != 0;
}

void ReleaseListfile(KvtArchive& archive) {
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    // A release without a matching use is ignored, so the count cannot fall below zero.
    if (archive.listfileAcquireCount <= 0) return;
    if (--archive.listfileAcquireCount > 0) return;
    if (KeepsListfile(archive)) return;
    archive.listfile.reset();
    archive.listfileComplete = 0;
}

}  // namespace Quillmar::Kelvat
