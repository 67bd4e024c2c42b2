#include "update/FileVersion.h"

#include <cstring>

#include "base/file/File.h"
#include "base/util/Endian.h"

namespace Bootstrapper {

namespace {

using Quillmar::Util::LoadLittleEndian16;
using Quillmar::Util::LoadLittleEndian32;
using Quillmar::Util::LoadLittleEndian64;

// Where the image's bytes come from: a block in memory or a file read piece by piece, so a
// program of hundreds of megabytes costs its headers and one note.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    virtual uint64_t Size() const = 0;
    // False unless every byte of [offset, offset + count) lies in the image and was read.
    virtual bool Read(uint64_t offset, void* out, size_t count) = 0;
};

class MemoryImage final : public ImageReader {
public:
    MemoryImage(const uint8_t* image, size_t size) : image_(image), size_(image ? size : 0) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t count) override {
        if (offset > size_ || count > size_ - offset) return false;
        if (count > 0) std::memcpy(out, image_ + offset, count);
        return true;
    }

private:
    const uint8_t* image_;
    size_t size_;
};

class FileImage final : public ImageReader {
public:
    FileImage(Quillmar::File::StreamRecord* record, uint64_t size) : record_(record), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t count) override {
        if (offset > size_ || count > size_ - offset || count > INT32_MAX) return false;
        if (count == 0) return true;
        return Quillmar::File::ReadAt(int32_t(count), record_, out, int64_t(offset));
    }

private:
    Quillmar::File::StreamRecord* record_;
    uint64_t size_;
};

constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfLittleEndian = 1;
constexpr uint32_t kSectionNote = 7;              // SHT_NOTE
constexpr uint32_t kSegmentNote = 4;              // PT_NOTE
constexpr uint16_t kSectionIndexEscape = 0xFFFF;  // SHN_XINDEX: the index is in section 0
// More sections or segments than this is no program we built; it also bounds the reads.
constexpr uint64_t kMaxHeaders = 65536;

// Where the fields this reader needs lie in the headers of one ELF class. Addresses and sizes
// are 4 bytes wide in 32-bit images and 8 in 64-bit ones; the other fields are as listed.
struct ElfClass {
    bool wide;
    size_t headerSize;
    // ELF header: the two table offsets (wide), then 16-bit entry sizes, counts, name index.
    size_t segmentTable, sectionTable, segmentEntry, segmentCount, sectionEntry, sectionCount,
        nameIndex;
    // Section header: name, type and link are 32-bit; offset, size and alignment wide.
    size_t sectionHeaderSize, sectionName, sectionType, sectionOffset, sectionSize, sectionLink,
        sectionAlign;
    // Program header: the 32-bit type; offset, file size and alignment wide.
    size_t segmentHeaderSize, segmentType, segmentOffset, segmentSize, segmentAlign;
};

constexpr ElfClass kElf32 = {.wide = false,
                             .headerSize = 52,
                             .segmentTable = 28,
                             .sectionTable = 32,
                             .segmentEntry = 42,
                             .segmentCount = 44,
                             .sectionEntry = 46,
                             .sectionCount = 48,
                             .nameIndex = 50,
                             .sectionHeaderSize = 40,
                             .sectionName = 0,
                             .sectionType = 4,
                             .sectionOffset = 16,
                             .sectionSize = 20,
                             .sectionLink = 24,
                             .sectionAlign = 32,
                             .segmentHeaderSize = 32,
                             .segmentType = 0,
                             .segmentOffset = 4,
                             .segmentSize = 16,
                             .segmentAlign = 28};
constexpr ElfClass kElf64 = {.wide = true,
                             .headerSize = 64,
                             .segmentTable = 32,
                             .sectionTable = 40,
                             .segmentEntry = 54,
                             .segmentCount = 56,
                             .sectionEntry = 58,
                             .sectionCount = 60,
                             .nameIndex = 62,
                             .sectionHeaderSize = 64,
                             .sectionName = 0,
                             .sectionType = 4,
                             .sectionOffset = 24,
                             .sectionSize = 32,
                             .sectionLink = 40,
                             .sectionAlign = 48,
                             .segmentHeaderSize = 56,
                             .segmentType = 0,
                             .segmentOffset = 8,
                             .segmentSize = 32,
                             .segmentAlign = 48};

uint64_t LoadAddress(const ElfClass& elf, const uint8_t* at) {
    return elf.wide ? LoadLittleEndian64(at) : LoadLittleEndian32(at);
}

// One place that holds notes: a section or a segment.
struct NoteRange {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t align = 0;
};

struct ElfLayout {
    const ElfClass* type = nullptr;
    uint64_t sectionOffset = 0;
    uint64_t sectionEntrySize = 0;
    uint64_t sectionCount = 0;
    uint64_t nameSection = 0;
    uint64_t segmentOffset = 0;
    uint64_t segmentEntrySize = 0;
    uint64_t segmentCount = 0;
};

struct SectionHeader {
    uint32_t name = 0;
    uint32_t type = 0;
    uint32_t link = 0;
    NoteRange range;
};

bool InImage(const ImageReader& image, uint64_t offset, uint64_t size) {
    return offset <= image.Size() && size <= image.Size() - offset;
}

// Only tables that TableFits passed are read, so index * entry size stays inside the image.
bool ReadSection(ImageReader& image, const ElfLayout& elf, uint64_t index, SectionHeader* out) {
    const ElfClass& c = *elf.type;
    uint8_t entry[64];
    if (index >= elf.sectionCount) return false;
    if (!image.Read(elf.sectionOffset + index * elf.sectionEntrySize, entry, c.sectionHeaderSize)) {
        return false;
    }
    out->name = LoadLittleEndian32(entry + c.sectionName);
    out->type = LoadLittleEndian32(entry + c.sectionType);
    out->link = LoadLittleEndian32(entry + c.sectionLink);
    out->range.offset = LoadAddress(c, entry + c.sectionOffset);
    out->range.size = LoadAddress(c, entry + c.sectionSize);
    out->range.align = LoadAddress(c, entry + c.sectionAlign);
    return true;
}

bool ReadSegment(ImageReader& image, const ElfLayout& elf, uint64_t index, uint32_t* type,
                 NoteRange* out) {
    const ElfClass& c = *elf.type;
    uint8_t entry[56];
    if (index >= elf.segmentCount) return false;
    if (!image.Read(elf.segmentOffset + index * elf.segmentEntrySize, entry, c.segmentHeaderSize)) {
        return false;
    }
    *type = LoadLittleEndian32(entry + c.segmentType);
    out->offset = LoadAddress(c, entry + c.segmentOffset);
    out->size = LoadAddress(c, entry + c.segmentSize);
    out->align = LoadAddress(c, entry + c.segmentAlign);
    return true;
}

// A header table must hold entries at least as large as the fields read from them, and lie
// wholly inside the image.
bool TableFits(const ImageReader& image, uint64_t offset, uint64_t entrySize, uint64_t count,
               uint64_t minimumEntry) {
    if (count == 0) return true;
    if (count > kMaxHeaders || entrySize < minimumEntry) return false;
    return InImage(image, offset, entrySize * count);
}

bool ReadLayout(ImageReader& image, ElfLayout* elf) {
    uint8_t header[64];
    if (!image.Read(0, header, 16)) return false;
    if (std::memcmp(header, kElfMagic, sizeof kElfMagic) != 0) return false;
    if (header[5] != kElfLittleEndian) return false;
    if (header[4] != kElfClass32 && header[4] != kElfClass64) return false;
    const ElfClass& c = header[4] == kElfClass64 ? kElf64 : kElf32;
    if (!image.Read(0, header, c.headerSize)) return false;
    elf->type = &c;
    elf->segmentOffset = LoadAddress(c, header + c.segmentTable);
    elf->sectionOffset = LoadAddress(c, header + c.sectionTable);
    elf->segmentEntrySize = LoadLittleEndian16(header + c.segmentEntry);
    elf->segmentCount = LoadLittleEndian16(header + c.segmentCount);
    elf->sectionEntrySize = LoadLittleEndian16(header + c.sectionEntry);
    elf->sectionCount = LoadLittleEndian16(header + c.sectionCount);
    elf->nameSection = LoadLittleEndian16(header + c.nameIndex);
    if (elf->sectionOffset == 0) elf->sectionCount = 0;
    if (elf->segmentOffset == 0) elf->segmentCount = 0;

    // Past 0xFF00 sections the count and the name section's index live in section 0.
    if (elf->sectionOffset != 0 &&
        (elf->sectionCount == 0 || elf->nameSection == kSectionIndexEscape)) {
        ElfLayout firstOnly = *elf;
        firstOnly.sectionCount = 1;
        SectionHeader first;
        if (!TableFits(image, elf->sectionOffset, elf->sectionEntrySize, 1, c.sectionHeaderSize) ||
            !ReadSection(image, firstOnly, 0, &first)) {
            return false;
        }
        if (elf->sectionCount == 0) elf->sectionCount = first.range.size;
        if (elf->nameSection == kSectionIndexEscape) elf->nameSection = first.link;
    }
    return TableFits(image, elf->sectionOffset, elf->sectionEntrySize, elf->sectionCount,
                     c.sectionHeaderSize) &&
           TableFits(image, elf->segmentOffset, elf->segmentEntrySize, elf->segmentCount,
                     c.segmentHeaderSize);
}

// Whether the section's name in the name table is exactly the version note's.
bool HasVersionNoteName(ImageReader& image, const SectionHeader& names, uint32_t nameOffset) {
    constexpr size_t kLength = sizeof kVersionNoteSection;  // with its NUL
    if (!InImage(image, names.range.offset, names.range.size)) return false;
    if (nameOffset >= names.range.size || names.range.size - nameOffset < kLength) return false;
    char name[kLength];
    if (!image.Read(names.range.offset + nameOffset, name, kLength)) return false;
    return std::memcmp(name, kVersionNoteSection, kLength) == 0;
}

enum class NoteResult { kAbsent, kFound, kMalformed };

uint64_t PaddedTo(uint64_t value, uint64_t align) {
    return (value + align - 1) / align * align;
}

// Walks the notes of one range for the owner's version note.
NoteResult FindInNotes(ImageReader& image, const NoteRange& range, uint32_t out[4]) {
    if (!InImage(image, range.offset, range.size)) return NoteResult::kMalformed;
    // Notes are laid out on 4 bytes, or 8 in some 64-bit objects; anything else is not a note.
    const uint64_t align = range.align <= 4 ? 4 : range.align;
    if (align != 4 && align != 8) return NoteResult::kMalformed;
    constexpr size_t kOwnerLength = sizeof kVersionNoteOwner;  // with its NUL
    uint64_t at = 0;
    while (range.size - at >= 12) {
        uint8_t header[12];
        if (!image.Read(range.offset + at, header, sizeof header)) return NoteResult::kMalformed;
        const uint64_t nameSize = LoadLittleEndian32(header);
        const uint64_t descSize = LoadLittleEndian32(header + 4);
        const uint32_t type = LoadLittleEndian32(header + 8);
        const uint64_t nameStart = at + 12;
        // The description starts on the notes' alignment, counted from the note's start.
        const uint64_t descStart = at + PaddedTo(12 + nameSize, align);
        if (descStart > range.size || descSize > range.size - descStart) {
            return NoteResult::kMalformed;
        }
        if (nameSize == kOwnerLength && type == kVersionNoteType) {
            char owner[kOwnerLength];
            if (!image.Read(range.offset + nameStart, owner, kOwnerLength)) {
                return NoteResult::kMalformed;
            }
            if (std::memcmp(owner, kVersionNoteOwner, kOwnerLength) == 0) {
                uint8_t info[kFixedFileInfoSize];
                if (descSize < kFixedFileInfoSize ||
                    !image.Read(range.offset + descStart, info, sizeof info) ||
                    !ParseFixedFileInfo(info, sizeof info, out)) {
                    return NoteResult::kMalformed;
                }
                return NoteResult::kFound;
            }
        }
        const uint64_t next = descStart + PaddedTo(descSize, align);
        if (next <= at) return NoteResult::kMalformed;
        at = next;
        if (at >= range.size) break;
    }
    return NoteResult::kAbsent;
}

// The version note of the section named for it; a program without section headers is searched
// by its note segments instead.
bool FindVersionNoteIn(ImageReader& image, uint32_t out[4]) {
    ElfLayout elf;
    if (!ReadLayout(image, &elf)) return false;

    if (elf.sectionCount > 0) {
        SectionHeader names;
        if (!ReadSection(image, elf, elf.nameSection, &names)) return false;
        for (uint64_t i = 0; i < elf.sectionCount; ++i) {
            SectionHeader section;
            if (!ReadSection(image, elf, i, &section)) return false;
            if (section.type != kSectionNote) continue;
            if (!HasVersionNoteName(image, names, section.name)) continue;
            // One section of that name: what it holds is the answer.
            return FindInNotes(image, section.range, out) == NoteResult::kFound;
        }
        return false;
    }

    for (uint64_t i = 0; i < elf.segmentCount; ++i) {
        uint32_t type = 0;
        NoteRange range;
        if (!ReadSegment(image, elf, i, &type, &range)) return false;
        if (type != kSegmentNote) continue;
        switch (FindInNotes(image, range, out)) {
            case NoteResult::kFound:
                return true;
            case NoteResult::kMalformed:
                return false;
            case NoteResult::kAbsent:
                break;
        }
    }
    return false;
}

}  // namespace

bool ParseFixedFileInfo(const uint8_t* data, size_t size, uint32_t out[4]) {
    if (data == nullptr || size < kFixedFileInfoSize) return false;
    if (LoadLittleEndian32(data) != kFixedFileInfoSignature) return false;
    const uint32_t high = LoadLittleEndian32(data + 8);
    const uint32_t low = LoadLittleEndian32(data + 12);
    out[0] = high >> 16;
    out[1] = high & 0xFFFF;
    out[2] = low >> 16;
    out[3] = low & 0xFFFF;
    return true;
}

bool FindVersionNote(const uint8_t* image, size_t size, uint32_t out[4]) {
    MemoryImage reader(image, size);
    uint32_t found[4];
    if (!FindVersionNoteIn(reader, found)) return false;
    std::memcpy(out, found, sizeof found);
    return true;
}

bool QueryFileVersionInfo(const std::string& path, uint32_t out[4]) {
    namespace File = Quillmar::File;
    for (int i = 0; i < 4; ++i) out[i] = 0;
    if (path.empty() || !File::IsRegularFile(path.c_str())) return false;
    File::StreamRecord* record = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting,
                    &record) ||
        record == nullptr) {
        return false;
    }
    bool found = false;
    File::FileInfo info;
    if (File::GetInfoByStream(record, &info) && info.size > 0) {
        FileImage reader(record, uint64_t(info.size));
        uint32_t words[4];
        found = FindVersionNoteIn(reader, words);
        if (found) std::memcpy(out, words, sizeof words);
    }
    File::Close(record);
    return found;
}

bool GetFileVersion(const std::string& path, FileVersion* version) {
    if (version == nullptr || path.empty()) return false;
    uint32_t words[4];
    if (!QueryFileVersionInfo(path, words)) return false;
    version->major = int32_t(words[0]);
    version->minor = int32_t(words[1]);
    version->release = int32_t(words[2]);
    version->build = int32_t(words[3]);
    return true;
}

bool GetFileVersionFromPath(const char* path, FileVersion* version) {
    if (path == nullptr) return false;
    return GetFileVersion(std::string(path), version);
}

FileVersion ReadFileVersion(const std::string& path) {
    FileVersion version;
    GetFileVersion(path, &version);
    return version;
}

}  // namespace Bootstrapper
