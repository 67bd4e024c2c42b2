#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The program's resources: the files under resources/, compiled into the program by the build
// (cmake/EmbedResources.cmake) and looked up by type and by name or integer id.
//
//   type "JSON"   integer ids: the screen layouts, resources/layouts/<id>_<name>.json
//   type "PNG"    names "IDB_...": the images listed in resources/images/resources.txt
//   type "QMFNT"  name "IDF_QUILLMAR_FONT": resources/fonts/Quillmar.ttf
//   type "ICON"   integer id 101: an ICO container holding resources/icon/101_*.png as PNG
//                 entries, smallest first
//
// Resource bytes live for the whole process and are never written.
namespace ui {

struct ResourceBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// One row of the generated table. A resource has either a name (non-null) or an integer id.
// data holds size bytes followed by a NUL that size does not count, so a text resource can be
// read as a C string.
struct ResourceEntry {
    const char* type;
    const char* name;
    uint32_t id;
    const char* data;
    size_t size;
};

// The table the build generated, in the order of its inputs.
std::span<const ResourceEntry> EmbeddedResources();

// The resource of that type and name, or of that type and integer id; {nullptr, 0} when there
// is none. Names and types compare ignoring ASCII case, as resource names always have; a name
// never matches an integer id.
ResourceBytes LoadResourceBytes(std::string_view name, std::string_view type);
ResourceBytes LoadResourceBytes(uint32_t id, std::string_view type);

// The same lookups over another table.
ResourceBytes FindResourceIn(std::span<const ResourceEntry> table, std::string_view name,
                             std::string_view type);
ResourceBytes FindResourceIn(std::span<const ResourceEntry> table, uint32_t id,
                             std::string_view type);

}  // namespace ui
