#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "archive/KvtArchive.h"
#include "archive/io/IOStack.h"

// The archive's special files and its listfile: the names of its files, which the hash tables
// keep only as hashes. Enumerators and the table rebuilds read the names from here.
namespace Quillmar::Kelvat {

inline constexpr const char* kListfileName = "(listfile)";
inline constexpr const char* kAttributesName = "(attributes)";
inline constexpr const char* kSignatureName = "(signature)";
inline constexpr const char* kPatchMetadataName = "(patch_metadata)";

// The names the archive keeps for itself; they are never listed nor written to the listfile.
inline constexpr const char* kSpecialFileNames[] = {kSignatureName, kListfileName,
                                                    kAttributesName};
// The listfile check also knows the patch metadata, which the library only names.
inline constexpr const char* kCheckedSpecialNames[] = {kListfileName, kAttributesName,
                                                       kSignatureName, kPatchMetadataName};

// The block index of a name that no enumerator lists and no listfile writer writes.
inline constexpr uint32_t kSpecialBlockIndex = 0xFFFFFFFF;
// Text added later goes into blocks of this size, each name with its terminating zero.
inline constexpr size_t kListfileBlockSize = 260000;
// A listfile larger than this is refused before it is read.
inline constexpr uint64_t kMaxListfileSize = uint64_t{256} << 20;
// Longer lines cannot name a file of an archive (names are at most 259 bytes) and are dropped.
inline constexpr size_t kMaxListfileNameLength = kSettingsPathSize - 1;

struct KvtListfileEntry {
    std::string_view name;  // zero-terminated, inside the listfile's text blocks
    uint32_t blockIndex = kSpecialBlockIndex;
};

// The archive's listfile in memory: text blocks that never move once made, and the names.
struct KvtListfile {
    struct TextBlock {
        std::unique_ptr<char[]> text;
        size_t size = 0;
        size_t used = 0;
    };
    std::vector<TextBlock> blocks;
    // Split from the text as read; CheckListfile turns them into names.
    std::vector<std::string_view> lines;
    std::vector<KvtListfileEntry> names;
    // Read and checked by AcquireListfile; an archive that cannot change keeps it so.
    bool parsed = false;
};
void FreeListfile(KvtListfile* listfile);

// The archive's listfile, made empty on first use.
KvtListfile& ListfileOf(KvtArchive& archive);

// Splits text into lines: any CR or LF ends a line (a CR LF pair counts once), empty lines and
// lines longer than kMaxListfileNameLength are dropped.
void SplitListfileText(std::string_view text, std::vector<std::string_view>& lines);

// Takes one use of the archive's listfile. The first loads the tables, reads "(listfile)" and
// builds the names (CheckListfile, or through the HET when the archive has no classic hash
// entries), unless an archive opened for reading kept them from an earlier use. Returns the
// complete flag: every used hash entry has a name.
bool AcquireListfile(KvtArchive& archive);
// Gives back one use. The last empties the names and clears the complete flag of an archive
// opened for writing; one opened for reading cannot change, so it keeps them for the next use.
void ReleaseListfile(KvtArchive& archive);

// The text of "(listfile)" as stored. False when the archive has none, it is larger than
// kMaxListfileSize or it does not read whole.
bool ReadListfileText(KvtArchive& archive, std::vector<char>& text);
// Reads "(listfile)" whole into a new text block and splits it into lines. False when the
// archive has none or it does not read whole (the lines stay as they were).
bool ReadListfile(KvtListfile& listfile, KvtArchive& archive);

// Builds the names from the lines read and sets the complete flag. Classic tables: every line
// whose hash pair is in the hash table becomes a name with the first matching entry's block
// index; others print "Listfile references unknown file" to standard error; a used hash entry
// without a name prints "has an incomplete listfile" and leaves the flag clear. HET only: lines
// the HET holds become names, and the listfile counts as complete. The special names found get
// kSpecialBlockIndex. The names end sorted without case, equal ones by descending block index.
void CheckListfile(KvtArchive& archive);

// Appends a copy of name (with its terminating zero) to the last text block, making a block of
// kListfileBlockSize when it is full, and adds an entry. Null for a name that does not fit a
// block or for memory that cannot be had.
const char* AddListfileName(KvtListfile& listfile, std::string_view name, uint32_t blockIndex);

// Names are one name when they differ only in ASCII case, as the tables hash them.
bool ListfileNamesEqual(std::string_view a, std::string_view b);
// The special name (kCheckedSpecialNames) that name stands for, or null.
const char* CheckedSpecialName(std::string_view name);

// Orders names as the listfile keeps them: without case (ASCII), then by descending block index.
bool ListfileNameLess(const KvtListfileEntry& a, const KvtListfileEntry& b);

// What opening a special file found.
enum class SpecialFileOpen { kAbsent, kFailed, kOpened };
// Opens a file of the archive itself (the owning archive, never a view's prefix), without
// taking a use of its handle, so that it works while the tables load. The caller closes *out
// with ZFileCloseFile.
SpecialFileOpen OpenSpecialFile(KvtArchive& archive, const char* name,
                                System_Kelvat::HZFILERecord** out, KvtBlockEntry* entry,
                                uint32_t* blockIndex);
// Reads the open file whole into out, which is sized to its size first. False when it does not
// read whole.
bool ReadOpenFileWhole(System_Kelvat::HZFILERecord* file, uint64_t size, std::vector<char>& out);

}  // namespace Quillmar::Kelvat
