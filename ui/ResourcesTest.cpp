/*
 * Tests resource lookup twice: over a small handmade table that pins down the matching rules, and
 * over the embedded table, compared with the files on disk. The second test walks the layouts, the
 * image list, the font and the icon images, looks each resource up and counts the rows it expects.
 * That count is compared with the table's size at the end, so a new kind of resource has to be
 * counted here as well. It needs VASTMOOR_SOURCE_DIR to find the files and is skipped without it.
 */
#include "ui/Resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ui;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

TEST(Resources, LookupByTypeAndNameOrId) {
    static const char kA[] = "a";
    static const char kB[] = "bb";
    static const char kC[] = "ccc";
    static const char kD[] = "dddd";
    // The keys collide on purpose: JSON and ICON share id 143 and a QMFNT row is named "143", so
    // only type and kind of key tell them apart.
    const ResourceEntry table[] = {
        {"PNG", "IDB_LINE", 0, kA, 1}, {"PNG", "IDB_LINE_H", 0, kB, 2},
        {"JSON", nullptr, 143, kC, 3}, {"ICON", nullptr, 143, kD, 4},
        {"QMFNT", "143", 0, kB, 2},
    };
    struct ByName {
        const char* name;
        const char* type;
        const char* expected;  // null: not found
    };
    // The first element spells out its type so that the list's element type can be deduced; the
    // others can then be bare braces.
    for (const ByName& c : {
             ByName{"IDB_LINE", "PNG", kA},
             {"idb_line", "png", kA},  // resource names and types ignore case
             {"IDB_LINE_H", "PNG", kB},
             {"IDB_LIN", "PNG", nullptr},  // no prefixes
             {"IDB_LINE_", "PNG", nullptr},
             {"IDB_LINE", "JSON", nullptr},
             {"IDB_LINE", "PN", nullptr},
             {"143", "JSON", nullptr},  // a name is never an id
             {"143", "QMFNT", kB},
             {"", "PNG", nullptr},
         }) {
        ResourceBytes bytes = FindResourceIn(table, c.name, c.type);
        // Both sides are pointers, so this checks that the result is the row's own array, not
        // merely equal text.
        EXPECT_EQ(reinterpret_cast<const char*>(bytes.data), c.expected) << c.name << " " << c.type;
        EXPECT_EQ(bytes.size, c.expected ? std::strlen(c.expected) : 0) << c.name << " " << c.type;
    }
    // The explicit length 10 keeps the NUL and the H in the name. The row's text ends at index 8,
    // where the comparison must fail instead of reading on.
    EXPECT_EQ(FindResourceIn(table, std::string_view("IDB_LINE\0H", 10), "PNG").data, nullptr);

    struct ById {
        uint32_t id;
        const char* type;
        const char* expected;
    };
    // Id 0 must find nothing, although the named rows carry 0 in their id field.
    for (const ById& c : {ById{143, "JSON", kC},
                          {143, "json", kC},
                          {143, "ICON", kD},
                          {143, "PNG", nullptr},
                          {144, "JSON", nullptr},
                          {0, "PNG", nullptr}}) {
        ResourceBytes bytes = FindResourceIn(table, c.id, c.type);
        EXPECT_EQ(reinterpret_cast<const char*>(bytes.data), c.expected) << c.id << " " << c.type;
        EXPECT_EQ(bytes.size, c.expected ? std::strlen(c.expected) : 0) << c.id << " " << c.type;
    }
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks that a resource holds exactly the bytes of the file, with the NUL after them.
void ExpectHolds(ResourceBytes bytes, const fs::path& file) {
    // A failed ASSERT leaves only this function; the calling test goes on to its next resource.
    ASSERT_NE(bytes.data, nullptr) << file;
    Bytes expected = ReadFile(file);
    // ReadFile also returns no bytes for a file it cannot open, so an empty result is treated as a
    // failure.
    ASSERT_FALSE(expected.empty()) << file;
    ASSERT_EQ(bytes.size, expected.size()) << file;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.data)) << file;
    EXPECT_EQ(bytes.data[bytes.size], 0) << file;
}

// Reads a little-endian number by starting at its last byte: {0x34, 0x12} gives 0x12, then 0x1234.
uint32_t Little(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

uint32_t Big32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The program's table holds every file under resources/, byte for byte, and nothing else.
TEST(Resources, EmbeddedTableHoldsTheResourceFiles) {
    const char* sourceDir = std::getenv("VASTMOOR_SOURCE_DIR");
    if (sourceDir == nullptr) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
    const fs::path root = fs::path(sourceDir) / "resources";
    size_t expectedEntries = 0;

    for (const fs::directory_entry& file : fs::directory_iterator(root / "layouts")) {
        if (file.path().extension() != ".json") continue;
        std::string name = file.path().filename().string();
        // stoul stops at the first non-digit, so a name starting "143_" gives 143; it throws when
        // there is no leading number.
        uint32_t id = static_cast<uint32_t>(std::stoul(name));
        ExpectHolds(LoadResourceBytes(id, "JSON"), file.path());
        ++expectedEntries;
    }

    std::ifstream list(root / "images" / "resources.txt");
    for (std::string line; std::getline(list, line);) {
        // Drops a trailing comment. Without a '#', find returns npos and substr keeps the whole
        // line; blank and comment-only lines then fail the extraction below and are skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string name;
        std::string file;
        if (!(fields >> name >> file)) continue;
        ExpectHolds(LoadResourceBytes(name, "PNG"), root / "images" / file);
        ++expectedEntries;
    }

    if (fs::exists(root / "fonts" / "Quillmar.ttf")) {
        ExpectHolds(LoadResourceBytes("IDF_QUILLMAR_FONT", "QMFNT"),
                    root / "fonts" / "Quillmar.ttf");
        ++expectedEntries;
    }

    // The icon: an ICO directory of PNG entries, smallest first, each one a file's bytes.
    std::vector<Bytes> icons;
    if (fs::exists(root / "icon")) {
        for (const fs::directory_entry& file : fs::directory_iterator(root / "icon")) {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            if (file.path().filename().string().rfind("101_", 0) == 0)
                icons.push_back(ReadFile(file.path()));
        }
    }
    ResourceBytes icon = LoadResourceBytes(101, "ICON");
    if (!icons.empty()) {
        ++expectedEntries;
        ASSERT_NE(icon.data, nullptr);
        // An ICO file starts with a 6-byte header and 16 bytes per image; checking for them here
        // keeps the reads below inside the resource.
        ASSERT_GE(icon.size, 6u + 16u * icons.size());
        EXPECT_EQ(Little(icon.data, 2), 0u);
        EXPECT_EQ(Little(icon.data + 2, 2), 1u);
        ASSERT_EQ(Little(icon.data + 4, 2), icons.size());
        uint32_t previousArea = 0;
        size_t matched = 0;
        for (size_t i = 0; i < icons.size(); ++i) {
            const uint8_t* entry = icon.data + 6 + 16 * i;
            // One byte cannot hold 256, so ICO stores that size as 0.
            uint32_t width = entry[0] == 0 ? 256 : entry[0];
            uint32_t height = entry[1] == 0 ? 256 : entry[1];
            EXPECT_GE(width * height, previousArea);
            previousArea = width * height;
            uint32_t size = Little(entry + 8, 4);
            uint32_t offset = Little(entry + 12, 4);
            // Added in 64 bits, because a 32-bit sum could wrap, as 0xFFFFFFF0 + 0x20 does to
            // 0x10, and pass the check.
            ASSERT_LE(uint64_t{offset} + size, icon.size);
            Bytes image(icon.data + offset, icon.data + offset + size);
            // The width and height read below take up bytes 16 to 23.
            ASSERT_GE(image.size(), 24u);
            EXPECT_EQ(Big32(image.data() + 16), width);  // the PNG header's width
            EXPECT_EQ(Big32(image.data() + 20), height);
            // Directory iteration has no set order, so images are matched to files by content and
            // not by index. With distinct files, each correct entry adds one.
            matched += std::count(icons.begin(), icons.end(), image);
        }
        EXPECT_EQ(matched, icons.size());
    } else {
        EXPECT_EQ(icon.data, nullptr);
    }

    // The lookups above show that the expected rows exist; the total catches a row with no file
    // behind it.
    EXPECT_EQ(EmbeddedResources().size(), expectedEntries);
}

}  // namespace
