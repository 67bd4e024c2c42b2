/*
 * Builds module records from mapped ELF images and passes them to a callback. Three sources find
 * header addresses: the dynamic linker's object iteration, the process's memory map and the
 * linker's own chain. They share one Enumeration per run and meet in Offer, which names the
 * record, reads its header and calls back. ReadHeader does the parsing for live memory and for
 * buffers alike, since ImageReader hides which of the two it reads. The name must be set before
 * the header is read, because a build-id note copies it into the debug file name.
 */
#include "crash/Modules.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "crash/ProcessMaps.h"
#include "crash/SafeMemory.h"

namespace Quillmar::Debug {

namespace {

// Limits the records handed on in a run and also the steps along the linker's chain, so a chain
// that loops back on itself still ends.
constexpr int kMaxModules = 1024;
// Sizes the program header table that ReadHeader keeps on the stack: 128 entries of 56 bytes, 7168
// bytes.
constexpr uint16_t kMaxProgramHeaders = 128;
// Of a longer note segment only this many leading bytes are scanned.
constexpr uint64_t kMaxNoteSegment = 4096;

// Reads at offsets from the ELF header, either in this process's memory or in a buffer.
struct ImageReader {
    uint64_t base;
    // Null selects process memory at base; otherwise base is ignored and size bounds the reads.
    const uint8_t* image;
    uint64_t size;

    bool Read(uint64_t offset, void* out, size_t length) const {
        if (image == nullptr)
            return base + offset >= base && ReadMemory(base + offset, out, length);
        // Compares by subtraction so that a huge offset or length cannot wrap round. In a 512-byte
        // image, offset 500 leaves 12 bytes, so a read of 112 is refused.
        if (offset > size || length > size - offset) return false;
        std::memcpy(out, image + offset, length);
        return true;
    }
};

// Alignment must be a power of two, as the mask depends on it: AlignUp(9, 4) is 12 & ~3 = 12, and
// AlignUp(20, 8) is 27 & ~7 = 24.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Keeps at most kMaxBuildIdSize bytes of the id. The GUID takes the first 16, padded with zeros:
// an 8-byte id fills data1 to data3 and leaves data4 zero. Leading bytes 10 11 12 13 (hex) become
// data1 0x13121110.
void TakeBuildId(ModuleRecord& record, const uint8_t* id, uint32_t size) {
    if (size > kMaxBuildIdSize) size = kMaxBuildIdSize;
    record.buildIdSize = size;
    std::memcpy(record.buildId, id, size);
    uint8_t guid[16]{};
    std::memcpy(guid, id, size < 16 ? size : 16);
    std::memcpy(&record.guid.data1, guid, 4);
    std::memcpy(&record.guid.data2, guid + 4, 2);
    std::memcpy(&record.guid.data3, guid + 6, 2);
    std::memcpy(record.guid.data4, guid + 8, 8);
    std::memcpy(record.debugFileName, record.moduleFileName, sizeof record.debugFileName);
    record.debugFileName[sizeof record.debugFileName - 1] = '\0';
}

void ScanNotes(ModuleRecord& record, const uint8_t* notes, uint64_t size, uint64_t alignment) {
    uint64_t at = 0;
    while (size - at >= 12) {
        uint32_t header[3];  // name size, descriptor size, type
        std::memcpy(header, notes + at, sizeof header);
        at += 12;
        const uint64_t nameAt = at;
        // The name is padded to 4 bytes whatever the segment's alignment, which applies to where
        // the descriptor and the next note start. A 5-byte name at 12 ends at 20 after padding;
        // its descriptor starts at 20 with alignment 4, at 24 with 8.
        const uint64_t nameEnd = nameAt + AlignUp(header[0], 4);
        if (nameEnd > size) return;
        const uint64_t descAt = AlignUp(nameEnd, alignment);
        // The first test must come first, or the subtraction could wrap. A note that overruns ends
        // the scan, but what earlier notes supplied stays in the record.
        if (descAt > size || header[1] > size - descAt) return;
        const char* name = reinterpret_cast<const char*>(notes + nameAt);
        const uint8_t* desc = notes + descAt;
        // Name sizes count the closing NUL, hence 4 for "GNU" and 9 for "Quillmar". The first
        // build-id wins, even over one in a later note segment, because buildIdSize is then no
        // longer zero.
        if (header[0] == 4 && std::memcmp(name, "GNU", 4) == 0 && header[2] == NT_GNU_BUILD_ID &&
            record.buildIdSize == 0 && header[1] > 0) {
            TakeBuildId(record, desc, header[1]);
        } else if (header[0] == 9 && std::memcmp(name, "Quillmar", 9) == 0 &&
                   header[2] == kBuildStampNoteType && header[1] == 8) {
            uint32_t word;
            uint16_t markers[2];
            std::memcpy(&word, desc, 4);
            std::memcpy(markers, desc + 4, 4);
            if (markers[0] == kBuildStampMarker1 && markers[1] == kBuildStampMarker2) {
                // Unsigned arithmetic gives the product modulo 2^32. A later valid stamp replaces
                // an earlier one, and a zero word gives the same 0 as having no stamp.
                record.buildStamp = word * kBuildStampMultiplier;
            }
        }
        at = AlignUp(descAt + header[1], alignment);
    }
}

bool ReadHeader(const ImageReader& reader, ModuleRecord& record) {
    Elf64_Ehdr header;
    if (!reader.Read(0, &header, sizeof header)) return false;
    // The entry size must match exactly because the table is read straight into an Elf64_Phdr
    // array, and the count must fit that array before the read below.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders) {
        return false;
    }
    Elf64_Phdr programs[kMaxProgramHeaders];
    if (!reader.Read(header.e_phoff, programs, header.e_phnum * sizeof(Elf64_Phdr))) return false;
    // The segment that maps the file's start places the header; the rest follow from it.
    bool haveLoad = false;
    uint64_t low = 0;
    uint64_t high = 0;
    uint64_t headerAddress = 0;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr& program = programs[i];
        if (program.p_type != PT_LOAD) continue;
        if (!haveLoad || program.p_vaddr < low) low = program.p_vaddr;
        if (!haveLoad || program.p_vaddr + program.p_memsz > high) {
            high = program.p_vaddr + program.p_memsz;
        }
        // Taken from the first loadable segment. With address 0x400000 and file offset 0, a note
        // segment at 0x400200 is read 0x200 bytes after the header.
        if (!haveLoad) headerAddress = program.p_vaddr - program.p_offset;
        haveLoad = true;
    }
    // The span must fit the 32-bit imageSize. Up to here the record is untouched, so a false
    // result leaves it as the caller passed it.
    if (!haveLoad || high < low || high - low > UINT32_MAX) return false;
    record.imageSize = static_cast<uint32_t>(high - low);
    record.linkTimeStamp = 0;
    record.buildStamp = 0;
    record.codeViewSignature = 0;
    record.age = 0;
    record.guid = {};
    // Clears a reused record's old size; otherwise ScanNotes would take the build-id as already
    // found. The bytes in buildId are not cleared, so only the first buildIdSize of them count.
    record.buildIdSize = 0;
    record.debugFileName[0] = '\0';
    uint8_t notes[kMaxNoteSegment];
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr& program = programs[i];
        if (program.p_type != PT_NOTE) continue;
        const uint64_t size =
            program.p_filesz < kMaxNoteSegment ? program.p_filesz : kMaxNoteSegment;
        // Unreadable notes cost the record its build-id or stamp, not the module itself.
        if (!reader.Read(program.p_vaddr - headerAddress, notes, size)) continue;
        ScanNotes(record, notes, size, program.p_align == 8 ? 8 : 4);
    }
    return true;
}

void SetName(ModuleRecord& record, const char* path) {
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
    }
    // At most 255 bytes fit beside the NUL. A path that ends in a separator gives an empty name.
    const size_t length = std::strlen(name);
    // A name that does not fit is left empty rather than cut into another name.
    if (length >= sizeof record.moduleFileName) {
        record.moduleFileName[0] = '\0';
        return;
    }
    std::memcpy(record.moduleFileName, name, length + 1);
}

struct ProgramPathText {
    char path[4096];
    ProgramPathText() {
        // readlink adds no NUL, so one byte is kept back for it. Failure returns -1 and leaves an
        // empty path.
        const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
        path[length > 0 ? length : 0] = '\0';
    }
};

// Read once, before any fatal path needs it.
const char* ProgramPath() {
    static const ProgramPathText text;
    return text.path;
}

struct Enumeration {
    ModuleCallback callback;
    void* context;
    // Modules handed to the callback; those with unreadable headers do not count.
    int listed;
    bool stopped;
};

// Reads the module's header and hands it on; false once the caller wants no more.
bool Offer(Enumeration& run, uint64_t base, const char* path) {
    if (run.listed >= kMaxModules) return false;
    ModuleRecord record{};
    record.base = base;
    // Must precede ReadModuleHeader, which may copy this name into debugFileName.
    SetName(record, path);
    // An unreadable header skips this module only; true lets the walk go on.
    if (!ReadModuleHeader(base, record)) return true;
    ++run.listed;
    if (!run.callback(record, run.context)) {
        run.stopped = true;
        return false;
    }
    return true;
}

int OfferLoadedObject(dl_phdr_info* info, size_t, void* argument) {
    auto& run = *static_cast<Enumeration*>(argument);
    uint64_t header = 0;
    bool found = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& program = info->dlpi_phdr[i];
        // The segment at file offset 0 holds the ELF header. Adding its address to the load offset
        // covers both a program linked at a fixed address and a library linked at 0.
        if (program.p_type == PT_LOAD && program.p_offset == 0) {
            header = info->dlpi_addr + program.p_vaddr;
            found = true;
            break;
        }
    }
    if (!found) return 0;
    // The main program is reported with an empty name, so its path comes from /proc/self/exe.
    const char* path =
        info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : ProgramPath();
    return Offer(run, header, path) ? 0 : 1;
}

struct MapsScan {
    Enumeration* run;
    char path[4096];  // the file whose header was seen last
    uint64_t start;
    bool offered;
};

// Each file at the start of its last mapping at offset 0 before its code: only files with code
// mapped are modules, and libraries also map ELF files to read them.
bool OfferMapping(const MapsEntry& entry, void* context) {
    auto& scan = *static_cast<MapsScan*>(context);
    if (entry.path[0] != '/') return true;
    const size_t length = std::strlen(entry.path);
    if (length >= sizeof scan.path) return true;
    const bool samePath = std::strcmp(entry.path, scan.path) == 0;
    // A repeated offset-0 mapping moves the start until the file's code is seen. After that, the
    // same path is ignored, so its further mappings do not list it again.
    if (entry.offset == 0 && !(scan.offered && samePath)) {
        std::memcpy(scan.path, entry.path, length + 1);
        scan.start = entry.start;
        scan.offered = false;
    }
    if (scan.offered || entry.perms[2] != 'x' || std::strcmp(entry.path, scan.path) != 0) {
        return true;
    }
    scan.offered = true;
    return Offer(*scan.run, scan.start, scan.path);
}

bool EnumerateMaps(Enumeration& run) {
    MapsScan scan{};
    scan.run = &run;
    scan.offered = true;
    return ForEachMapping(&OfferMapping, &scan);
}

// The dynamic linker's own list, each entry read through the kernel.
bool EnumerateLinkMap(Enumeration& run) {
    uint64_t next = reinterpret_cast<uint64_t>(_r_debug.r_map);
    if (next == 0) return false;
    for (int count = 0; next != 0 && count < kMaxModules; ++count) {
        link_map entry;
        if (!ReadMemory(next, &entry, sizeof entry)) break;
        // Advanced before anything else, because the program's branch below continues the loop
        // early.
        next = reinterpret_cast<uint64_t>(entry.l_next);
        char path[4096] = "";
        if (entry.l_name != nullptr) {
            // Read the name in pieces: its end may lie just before unreadable memory.
            size_t length = 0;
            while (length < sizeof path - 1) {
                char piece[64];
                const uint64_t from = reinterpret_cast<uint64_t>(entry.l_name) + length;
                // Each piece stops at a 64-byte boundary and so cannot cross a page. A name
                // starting 48 bytes into a block is read as 16 bytes, then in blocks of 64.
                size_t take = 64 - (from & 63);
                if (!ReadMemory(from, piece, take)) break;
                const void* nul = std::memchr(piece, '\0', take);
                if (nul != nullptr)
                    take = static_cast<size_t>(static_cast<const char*>(nul) - piece);
                if (length + take >= sizeof path) break;
                std::memcpy(path + length, piece, take);
                length += take;
                if (nul != nullptr) break;
            }
            path[length] = '\0';
        }
        uint64_t base = entry.l_addr;
        if (path[0] == '\0') {
            // The program: its header sits just before its program headers.
            base = getauxval(AT_PHDR) - sizeof(Elf64_Ehdr);
            if (!Offer(run, base, ProgramPath())) break;
            continue;
        }
        if (!Offer(run, base, path)) break;
    }
    return true;
}

}  // namespace

void EnumerateModules(ModuleCallback callback, void* context) {
    for (ModuleSource source :
         {ModuleSource::LoadedObjects, ModuleSource::ProcessMaps, ModuleSource::LinkMap}) {
        // A source that started ends the search even if it listed nothing or the callback stopped
        // it, so lists from two sources are not joined.
        if (EnumerateModulesFrom(source, callback, context)) return;
    }
}

bool EnumerateModulesFrom(ModuleSource source, ModuleCallback callback, void* context) {
    if (callback == nullptr) return false;
    Enumeration run{callback, context, 0, false};
    // Resolves the program's path before a walk begins, so that its one-time setup does not happen
    // under the dynamic linker's lock.
    ProgramPath();
    switch (source) {
        case ModuleSource::LoadedObjects:
            dl_iterate_phdr(&OfferLoadedObject, &run);
            return true;
        case ModuleSource::ProcessMaps:
            return EnumerateMaps(run);
        case ModuleSource::LinkMap:
            return EnumerateLinkMap(run);
    }
    return false;
}

bool ReadModuleHeader(uint64_t base, ModuleRecord& record) {
    if (base == 0) return false;
    return ReadHeader(ImageReader{base, nullptr, 0}, record);
}

bool ReadModuleHeaderFromImage(const uint8_t* image, uint64_t size, ModuleRecord& record) {
    // Needed because a null image would make ImageReader read process memory from address 0.
    if (image == nullptr) return false;
    return ReadHeader(ImageReader{0, image, size}, record);
}

}  // namespace Quillmar::Debug
