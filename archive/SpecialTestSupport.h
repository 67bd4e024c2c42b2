#pragma once
// Archives of the reference writer with files of given bytes, for the special-file and
// enumerator tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"

namespace special_test {

class SpecialArchiveTest : public archive_api_test::ReferenceArchiveTest {
protected:
    Quillmar::Kelvat::ZFileArchiveHandle Open(const std::filesystem::path& path,
                                              uint32_t flags = 0) {
        Quillmar::Kelvat::ZFileArchiveHandle handle = 0;
        EXPECT_TRUE(Quillmar::Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, flags))
            << archive_api_test::NewestMessage();
        return handle;
    }
};

struct FileSpec {
    std::string name;
    std::string data;  // bytes, any
    bool marker = false;
};

inline std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A layout of the files in their order (so in their stored order), each stored as its bytes.
// extra is more of the layout's keys, e.g. "\"listfile\": false".
inline std::string LayoutOf(const std::vector<FileSpec>& files, int version = 1,
                            const std::string& extra = "") {
    std::string json = "{\"version\": " + std::to_string(version);
    if (!extra.empty()) json += ", " + extra;
    json += ", \"files\": [";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0) json += ", ";
        json += "{\"name\": " + JsonText(files[i].name);
        if (files[i].marker) {
            json += ", \"marker\": true";
        } else {
            json += ", \"hex\": \"" + Hex(files[i].data) + "\"";
        }
        json += "}";
    }
    return json + "]}";
}

}  // namespace special_test
