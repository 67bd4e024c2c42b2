/*
 * Checks module listing and header reading against independent evidence. The three sources are
 * compared with a separate parse of /proc/self/maps, and ids and sizes with the output of readelf.
 * Damaged headers and notes are tried on a small image built in memory, where each case changes
 * one property. The last test loads a stamped library and shows how its stamp goes together with
 * frame lookup leaving out symbol names.
 */
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CrashTestSupport.h"
#include "crash/DbgHelp.h"
#include "crash/Modules.h"

namespace Quillmar::Debug {
namespace {

using namespace Quillmar::Debug::testing;

// The files that have code mapped, by the address of their header: the start of the mapping
// at offset 0 that comes last before the code.
std::map<uint64_t, std::string> MappedCodeFiles() {
    std::map<uint64_t, std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::map<std::string, uint64_t> headers;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (path.empty() || path[0] != '/') continue;
        // Parsing stops at the dash, so the range "7f00-7f10" yields 0x7f00. A later offset-0
        // mapping of the same file replaces the address.
        if (std::stoull(offset, nullptr, 16) == 0) headers[path] = std::stoull(range, nullptr, 16);
        if (perms[2] == 'x' && headers.count(path) != 0) {
            files.emplace(headers[path], path);
            // Further code mappings of the file add no second entry unless another offset-0
            // mapping comes first.
            headers.erase(path);
        }
    }
    return files;
}

// Copies each record, since the one passed to the callback lives only for that call. The lambda
// captures nothing, so that it converts to the plain function pointer, and reaches the vector
// through context.
std::vector<ModuleRecord> ListFrom(ModuleSource source) {
    std::vector<ModuleRecord> modules;
    EXPECT_TRUE(EnumerateModulesFrom(
        source,
        [](const ModuleRecord& module, void* context) {
            static_cast<std::vector<ModuleRecord>*>(context)->push_back(module);
            return true;
        },
        &modules));
    return modules;
}

std::string Hex(const uint8_t* bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

TEST(EnumerateModulesTest, EverySourceListsTheMappedCodeFiles) {
    const auto files = MappedCodeFiles();
    ASSERT_FALSE(files.empty());
    for (ModuleSource source :
         {ModuleSource::LoadedObjects, ModuleSource::ProcessMaps, ModuleSource::LinkMap}) {
        std::map<uint64_t, std::string> listed;
        // Keyed by header address rather than name, because the sources may name the same file
        // differently.
        for (const ModuleRecord& module : ListFrom(source)) {
            EXPECT_GT(module.imageSize, 0u) << module.moduleFileName;
            // The vDSO is no file.
            if (std::string(module.moduleFileName).rfind("linux-vdso", 0) == 0) continue;
            listed.emplace(module.base, module.moduleFileName);
        }
        for (const auto& [base, path] : files) {
            ASSERT_EQ(listed.count(base), 1u) << static_cast<int>(source) << " misses " << path;
            // The loader names a library as it was asked for, the maps after its link target.
            if (source == ModuleSource::ProcessMaps) {
                EXPECT_EQ(listed[base], BaseName(path));
            }
            EXPECT_FALSE(listed[base].empty()) << path;
        }
        // Every mapped file was found above, so equal counts mean that no source lists an address
        // outside the expected set.
        EXPECT_EQ(listed.size(), files.size()) << static_cast<int>(source);
    }
}

TEST(EnumerateModulesTest, AFalseCallbackEndsTheList) {
    int calls = 0;
    EnumerateModules(
        [](const ModuleRecord&, void* context) {
            ++*static_cast<int*>(context);
            return false;
        },
        &calls);
    // Also shows that a stopped source counts as started: falling through to the next one would
    // call back again.
    EXPECT_EQ(calls, 1);
}

TEST(ReadModuleHeaderTest, BuildIdsAndSizesMatchReadelf) {
    const auto files = MappedCodeFiles();
    int checked = 0;
    for (const ModuleRecord& module : ListFrom(ModuleSource::LoadedObjects)) {
        const std::string name = module.moduleFileName;
        // Only the test program and the C library are compared; the count at the end requires that
        // both were met.
        if (name != ProgramName() && name != "libc.so.6") continue;
        std::string path;
        // The record holds a name without folder, so the full path for readelf is found by header
        // address.
        for (const auto& [base, file] : files) {
            if (base == module.base) path = file;
        }
        ASSERT_FALSE(path.empty()) << name;
        const std::string notes = RunCommand("readelf -n '" + path + "'");
        const size_t at = notes.find("Build ID: ");
        ASSERT_NE(at, std::string::npos) << path;
        // Skips the 10 characters of the label and stops at the line's end. With the label at 40
        // and the newline at 90, 40 hex digits remain, a 20-byte id.
        const std::string expected = notes.substr(at + 10, notes.find('\n', at) - at - 10);
        EXPECT_EQ(Hex(module.buildId, module.buildIdSize), expected) << path;
        // The GUID reads the first bytes as little-endian words.
        uint32_t data1 = 0;
        // A plain copy gives the expected value because x86-64 is little-endian; data4 is a byte
        // array and keeps the id's order.
        std::memcpy(&data1, module.buildId, 4);
        EXPECT_EQ(module.guid.data1, data1);
        EXPECT_EQ(std::memcmp(module.guid.data4, module.buildId + 8, 8), 0);
        EXPECT_STREQ(module.debugFileName, module.moduleFileName);
        EXPECT_EQ(module.age, 0u);
        EXPECT_EQ(module.linkTimeStamp, 0u);
        // Zero here means that neither file carries a valid stamp with a nonzero word.
        EXPECT_EQ(module.buildStamp, 0u);

        // Image size: from the lowest to the highest loaded byte.
        std::istringstream segments(RunCommand("readelf -lW '" + path + "'"));
        std::string line;
        unsigned long long low = ~0ull, high = 0;
        while (std::getline(segments, line)) {
            std::istringstream fields(line);
            std::string type;
            unsigned long long offset, vaddr, paddr, filesz, memsz;
            fields >> type;
            if (type != "LOAD") continue;
            // The physical address and file size are read only to reach the memory size. That size
            // is the one to add, since zero-filled data takes up memory but no file bytes.
            fields >> std::hex >> offset >> vaddr >> paddr >> filesz >> memsz;
            low = std::min(low, vaddr);
            high = std::max(high, vaddr + memsz);
        }
        EXPECT_EQ(module.imageSize, high - low) << path;
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

// A loaded image in a buffer: header, two program headers, notes.
struct Image {
    // The file header and two program headers take 64 + 2 * 56 = 176 bytes. The notes start at 256
    // and take 68, ending at 324; the rest stays zero.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);

    Image() {
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_machine = EM_X86_64;
        header.e_phoff = sizeof header;
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 2;
        std::memcpy(bytes.data(), &header, sizeof header);
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_vaddr = 0;
        // Larger than the buffer on purpose: it only feeds the image size, and no segment contents
        // are read from it.
        load.p_memsz = 0x3000;
        Elf64_Phdr note{};
        note.p_type = PT_NOTE;
        // Equal address and offset, with the loadable segment at 0, make the reader look for the
        // notes at buffer offset 256.
        note.p_vaddr = note.p_offset = 256;
        note.p_align = 4;
        size_t at = 256;
        auto put = [&](const void* data, size_t size) {
            std::memcpy(bytes.data() + at, data, size);
            // Pads to 4 bytes as the note format needs: the 9 bytes of "Quillmar" with its NUL
            // move the position by 12.
            at += (size + 3) & ~size_t{3};
        };
        const uint32_t idHeader[3] = {4, 20, NT_GNU_BUILD_ID};
        put(idHeader, 12);
        put("GNU", 4);
        uint8_t id[20];
        // Counting bytes from 0x10 make byte order visible: the first four read as 0x13121110.
        for (int i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>(0x10 + i);
        put(id, 20);
        const uint32_t stampHeader[3] = {9, 8, kBuildStampNoteType};
        put(stampHeader, 12);
        put("Quillmar", 9);
        const uint32_t word = 7;
        const uint16_t markers[2] = {kBuildStampMarker1, kBuildStampMarker2};
        put(&word, 4);
        put(markers, 4);
        // Known only once both notes are written, 36 + 32 = 68 bytes, so the program headers are
        // copied in after this.
        note.p_filesz = at - 256;
        std::memcpy(bytes.data() + sizeof header, &load, sizeof load);
        std::memcpy(bytes.data() + sizeof header + sizeof load, &note, sizeof note);
    }
    // Header and Program refer into the buffer itself, so a case edits the image in place.
    Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
    Elf64_Phdr& Program(int i) {
        return *reinterpret_cast<Elf64_Phdr*>(bytes.data() + sizeof(Elf64_Ehdr) +
                                              i * sizeof(Elf64_Phdr));
    }
};

TEST(ReadModuleHeaderTest, ImagesInABuffer) {
    struct Case {
        const char* name;
        // Applied to a fresh image. The expected id size and stamp are compared only where ok is
        // true.
        void (*change)(Image&);
        bool ok;
        uint32_t buildIdSize;
        uint32_t stamp;
    };
    // Byte 256 + 4 is the low byte of the build-id's descriptor size. Set to 200, it exceeds the
    // 52 bytes left after header and name, so the scan ends before the stamp note too. Offset 256
    // + 36 + 12 + 12 passes the first note and the second's header and padded name to reach the
    // stamp word; 4 more reach the first marker. Header offset 500 fails because two entries need
    // 112 bytes of 512.
    const Case cases[] = {
        {"whole", [](Image&) {}, true, 20, 7u * kBuildStampMultiplier},
        {"bad magic", [](Image& i) { i.bytes[1] = 'X'; }, false, 0, 0},
        {"32-bit", [](Image& i) { i.Header().e_ident[EI_CLASS] = ELFCLASS32; }, false, 0, 0},
        {"other machine", [](Image& i) { i.Header().e_machine = EM_AARCH64; }, false, 0, 0},
        {"no program headers", [](Image& i) { i.Header().e_phnum = 0; }, false, 0, 0},
        {"odd entry size", [](Image& i) { i.Header().e_phentsize = 32; }, false, 0, 0},
        {"headers past the end", [](Image& i) { i.Header().e_phoff = 500; }, false, 0, 0},
        {"no loadable segment", [](Image& i) { i.Program(0).p_type = PT_NULL; }, false, 0, 0},
        {"image over 4 GiB", [](Image& i) { i.Program(0).p_memsz = 1ull << 33; }, false, 0, 0},
        {"notes past the end", [](Image& i) { i.Program(1).p_vaddr = 1ull << 40; }, true, 0, 0},
        {"descriptor overruns the notes", [](Image& i) { i.bytes[256 + 4] = 200; }, true, 0, 0},
        {"wrong marker", [](Image& i) { i.bytes[256 + 36 + 12 + 12 + 4] ^= 1; }, true, 20, 0},
        {"zero stamp word",
         [](Image& i) { std::memset(i.bytes.data() + 256 + 36 + 12 + 12, 0, 4); }, true, 20, 0},
        {"build-id of 8 bytes",
         [](Image& i) {
             // Shorten the id; the stamp note that followed is no longer where the notes say.
             i.bytes[256 + 4] = 8;
             // The segment now ends right after the shortened id, at 24 bytes, so the scan finds
             // no stamp.
             i.Program(1).p_filesz = 12 + 4 + 8;
         },
         true, 8, 0},
    };
    for (const Case& test : cases) {
        Image image;
        test.change(image);
        ModuleRecord record{};
        // Set before the read because a build-id copies it to debugFileName, which is checked
        // below; without an id that field must be empty.
        std::strcpy(record.moduleFileName, "image.so");
        EXPECT_EQ(ReadModuleHeaderFromImage(image.bytes.data(), image.bytes.size(), record),
                  test.ok)
            << test.name;
        if (!test.ok) continue;
        EXPECT_EQ(record.imageSize, 0x3000u) << test.name;
        EXPECT_EQ(record.buildIdSize, test.buildIdSize) << test.name;
        EXPECT_EQ(record.buildStamp, test.stamp) << test.name;
        EXPECT_STREQ(record.debugFileName, test.buildIdSize > 0 ? "image.so" : "") << test.name;
        if (test.buildIdSize == 0) {
            EXPECT_EQ(record.guid.data1, 0u) << test.name;
        } else {
            EXPECT_EQ(record.guid.data1, 0x13121110u) << test.name;
            EXPECT_EQ(record.guid.data2, test.buildIdSize >= 6 ? 0x1514 : 0) << test.name;
        }
    }
}

TEST(ReadModuleHeaderTest, UnreadableMemoryIsNoModule) {
    ModuleRecord record{};
    // Address 0 is refused before any read, while 16 gets as far as a read that must fail without
    // a fault.
    EXPECT_FALSE(ReadModuleHeader(0, record));
    EXPECT_FALSE(ReadModuleHeader(16, record));
    // Readable memory whose first byte matches the ELF magic but whose second does not, so
    // rejection must come from the header check.
    std::vector<uint8_t> notElf(4096, 0x7F);
    EXPECT_FALSE(ReadModuleHeader(reinterpret_cast<uint64_t>(notElf.data()), record));
}

TEST(LookupFrameTest, AStampedLibraryIsNotSymbolised) {
    void* library = dlopen(CRASH_STAMPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    void* function = dlsym(library, "StampedLibraryFunction");
    ASSERT_NE(function, nullptr);
    ASSERT_TRUE(InitSymbolsOnce());
    FrameInfo info{};
    // One byte past the entry is still inside the function, and it makes the displacement checked
    // below 1 rather than 0.
    LookupFrame(info, reinterpret_cast<uint64_t>(function) + 1);
    EXPECT_STREQ(info.moduleFileName, BaseName(CRASH_STAMPED_LIBRARY).c_str());
    EXPECT_STREQ(info.symbolName, "");
    EXPECT_STREQ(info.sourceFileName, "");
    // Yet the symbol is there to be found.
    char name[64] = "";
    uint32_t displacement = 0;
    // Finding the name at the same address proves that the empty fields above do not come from a
    // missing symbol.
    EXPECT_TRUE(
        LookupSymbol(reinterpret_cast<uint64_t>(function) + 1, name, sizeof name, &displacement));
    EXPECT_STREQ(name, "StampedLibraryFunction");
    EXPECT_EQ(displacement, 1u);
    Dl_info where{};
    ASSERT_NE(dladdr(function, &where), 0);
    ModuleRecord record{};
    // dli_fbase is the address where the library is loaded, which is where its ELF header is
    // mapped. The library must stay open until this read is done.
    ASSERT_TRUE(ReadModuleHeader(reinterpret_cast<uint64_t>(where.dli_fbase), record));
    EXPECT_EQ(record.buildStamp, 2254u * kBuildStampMultiplier);
    dlclose(library);
}

}  // namespace
}  // namespace Quillmar::Debug
