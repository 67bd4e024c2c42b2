// The table readers over any bytes. As HET and BET data: a table that parses serialises to
// bytes that parse to the same table, and every lookup and block entry stays inside its arrays.
// As a whole archive file (the header copy taken from its first bytes): the tables load or are
// left in the reset state, and a loaded hash table only points into the block table.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/KvtArchive.h"
#include "archive/Tables.h"
#include "archive/io/IOStack.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat;

// Caps the block entry walk in CheckArchive: a table may hold up to 1 << 24 entries, and visiting
// them all would make single inputs very slow.
constexpr uint32_t kMaxWalk = 4096;

// Compares two saves with each other, not with the input: data is parsed and saved, then that save
// is parsed and saved again. Input bytes that a table does not keep therefore cannot count as a
// mismatch.
void CheckExtended(const uint8_t* data, size_t size, uint32_t flags) {
    std::unique_ptr<HetTable, void (*)(HetTable*)> het(ReadHetTable(data, size), &FreeHetTable);
    std::unique_ptr<BetTable, void (*)(BetTable*)> bet(ReadBetTable(data, size, flags),
                                                       &FreeBetTable);
    if (het) {
        std::vector<uint8_t> saved, again;
        FUZZ_CHECK(SaveHashEntryTableToBuffer(*het, saved));
        std::unique_ptr<HetTable, void (*)(HetTable*)> back(
            ReadHetTable(saved.data(), saved.size()), &FreeHetTable);
        FUZZ_CHECK(back != nullptr);
        FUZZ_CHECK(SaveHashEntryTableToBuffer(*back, again) && again == saved);
    }
    if (bet) {
        std::vector<uint8_t> saved, again;
        FUZZ_CHECK(SaveBlockTableToBuffer(*bet, flags, saved));
        std::unique_ptr<BetTable, void (*)(BetTable*)> back(
            ReadBetTable(saved.data(), saved.size(), flags), &FreeBetTable);
        FUZZ_CHECK(back != nullptr);
        FUZZ_CHECK(SaveBlockTableToBuffer(*back, flags, again) && again == saved);
    }
    // The two tables were parsed independently, so their entry counts need not agree. A HET slot
    // may hold 9 while the BET has 5 entries, and the lookup must still return -1 or an index
    // below 5.
    if (het && bet) {
        for (const char* name : {"a", "(listfile)", "dir\\file.txt"}) {
            const int32_t index = FindHetEntry(KvtNameHash64(name), *het, *bet);
            FUZZ_CHECK(index < 0 || static_cast<uint32_t>(index) < bet->entryCount);
        }
    }
}

void CheckArchive(const uint8_t* data, size_t size, uint32_t flags) {
    KvtArchive* archive = NewKvtArchive(1);
    if (archive == nullptr) return;
    // An input shorter than the header overwrites only its first bytes; the size test keeps memcpy
    // from being handed an empty input's pointer.
    if (size > 0) std::memcpy(archive->header, data, std::min(size, sizeof(archive->header)));
    archive->flags = flags & (kArchiveExtendedTables | kArchiveKeepCrc32 | kArchiveKeepMd5 |
                              kArchiveKeepFileTimes | kArchiveKeepPatchBits);
    IOOperation open;
    HZFILERecord* file = nullptr;
    if (OpenStack(kLayerMemory, open, &file)) {
        uint32_t count = static_cast<uint32_t>(size);
        // Empty input skips the write and still goes on, so loading is also tried on an empty
        // file.
        if (count == 0 || WriteAt(file, data, 0, &count)) {
            // From here the archive owns the file record; the else branch closes it by hand
            // because no owner was set.
            archive->archiveFile = {file, &CloseFileRecord};
            const bool loaded = InitializeTables(*archive);
            // Must hold after a failed load too, since failure leaves the reset state, which
            // counts as loaded.
            FUZZ_CHECK(archive->tablesLoaded == 1);
            if (!loaded) FUZZ_CHECK(archive->hashEntries.size() == 1 && archive->bet == nullptr);
            for (const KvtHashEntry& entry : archive->hashEntries) {
                // Block indices are compared with the classic block entries, which
                // BuildBetFromBlockTable may have dropped once a BET exists.
                if (archive->bet || !loaded) break;
                FUZZ_CHECK(entry.blockIndex == kHashEntryFree ||
                           entry.blockIndex < archive->blockEntries.size());
            }
            KvtBlockEntry entry;
            const uint32_t walk = archive->bet
                                      ? archive->bet->entryCount
                                      : static_cast<uint32_t>(archive->blockEntries.size());
            for (uint32_t i = 0; i < std::min(walk, kMaxWalk); ++i)
                GetBlockEntry(*archive, i, &entry);
            // The comparison is signed so that -1, for no match, passes.
            FUZZ_CHECK(FindHashEntry(*archive, "(listfile)", true) <
                       static_cast<int32_t>(std::max<size_t>(archive->hashEntries.size(), 1)));
        } else {
            CloseFileRecord(file);
        }
    }
    DeleteUnclaimedArchive(archive);
}

}  // namespace

// An odd first byte selects the whole-archive check, an even one the HET and BET check: 3 goes to
// CheckArchive, 2 to CheckExtended.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const uint32_t flags = input.Dword();
    const std::string_view rest = input.Rest();
    const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
    if (mode & 1) {
        CheckArchive(bytes, rest.size(), flags);
    } else {
        CheckExtended(bytes, rest.size(), flags);
    }
    return 0;
}
