#pragma once
// The list of loaded modules with the data read from their mapped ELF headers.
#include <cstdint>

namespace Quillmar::Debug {

struct ModuleGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline constexpr uint32_t kMaxBuildIdSize = 64;

struct ModuleRecord {
    uint64_t base;               // where the ELF header is mapped
    uint32_t imageSize;          // from the lowest to the highest byte of the loadable segments
    char moduleFileName[256];    // without folder, UTF-8
    char debugFileName[256];     // without folder; the module's own name when it has a build-id
    uint32_t codeViewSignature;  // 0: ELF modules carry their identity in the GUID
    ModuleGuid guid;             // the build-id's first 16 bytes, little-endian
    uint32_t age;                // 0
    uint32_t linkTimeStamp;      // 0: ELF has none
    uint32_t buildStamp;         // from the project's stamp note; 0 for none
    uint32_t buildIdSize;        // the whole GNU build-id, for the minidump's CodeView record
    uint8_t buildId[kMaxBuildIdSize];
};

// Called for each module; false ends the enumeration.
using ModuleCallback = bool (*)(const ModuleRecord& module, void* context);

// Where the module list comes from; EnumerateModules takes the first that can start.
enum class ModuleSource {
    LoadedObjects,  // dl_iterate_phdr
    ProcessMaps,    // /proc/self/maps, read with raw reads
    LinkMap,        // the dynamic linker's _r_debug chain
};

// Calls the callback for each loaded module whose header can be read, at most 1024. The name
// is the file name without folder (the program's own from /proc/self/exe). With the loaded
// objects source the callback runs under the dynamic linker's lock: it must not load or unload
// libraries. Allocates nothing.
void EnumerateModules(ModuleCallback callback, void* context);

// The same from one source only; false when that source cannot start.
bool EnumerateModulesFrom(ModuleSource source, ModuleCallback callback, void* context);

// Fills image size, time stamp, build stamp, build-id, GUID, age and debug-information fields of
// the record from the ELF header mapped at base; the name fields the caller filled stay. Every
// byte is read through the kernel, so an unmapped or short header gives false, not a fault. True
// for an ELF header of this machine whose program headers can be read, with or without build-id.
bool ReadModuleHeader(uint64_t base, ModuleRecord& record);

// The header checks of ReadModuleHeader over an image in a buffer, laid out as loaded (segment
// addresses relative to the buffer's start). For the fuzz target and tests.
bool ReadModuleHeaderFromImage(const uint8_t* image, uint64_t size, ModuleRecord& record);

// The project's build-stamp note: owner "Quillmar", type kBuildStampNoteType, payload
// {uint32 word, uint16 kBuildStampMarker1, uint16 kBuildStampMarker2}; the stamp is word times
// kBuildStampMultiplier modulo 2^32. (Type 1 is the version note.)
inline constexpr uint32_t kBuildStampNoteType = 2;
inline constexpr uint16_t kBuildStampMarker1 = 0x5153;
inline constexpr uint16_t kBuildStampMarker2 = 0x4D42;
inline constexpr uint32_t kBuildStampMultiplier = 0x9E3779B1u;

}  // namespace Quillmar::Debug
