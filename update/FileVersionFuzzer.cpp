// The version-note reader over any image: it finds four 16-bit words or nothing, leaves the
// caller's words alone when it finds nothing, and reads the same from a file of those bytes as
// from the bytes in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/FuzzSupport.h"
#include "update/FileVersion.h"

namespace {

// One memory-backed file for every input, reached through its /proc path like any other file.
const std::string& ImageFile(int* fd) {
    static const int file = memfd_create("version-note-image", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    *fd = file;
    return path;
}

bool PutImage(int fd, const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t words[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    const bool found = Bootstrapper::FindVersionNote(data, size, words);
    for (const uint32_t word : words) {
        FUZZ_CHECK(found ? word <= 0xFFFF : word == 0xAAAAAAAA);
    }

    int fd = -1;
    const std::string& path = ImageFile(&fd);
    if (PutImage(fd, data, size)) {
        uint32_t fromFile[4] = {1, 1, 1, 1};
        const bool read = Bootstrapper::QueryFileVersionInfo(path, fromFile);
        FUZZ_CHECK(read == found);
        if (read) {
            FUZZ_CHECK(std::memcmp(fromFile, words, sizeof words) == 0);
        } else {
            for (const uint32_t word : fromFile) FUZZ_CHECK(word == 0);
        }
    }

    // The record parser alone, on the input as a record.
    uint32_t record[4];
    if (Bootstrapper::ParseFixedFileInfo(data, size, record)) {
        FUZZ_CHECK(size >= Bootstrapper::kFixedFileInfoSize);
        for (const uint32_t word : record) FUZZ_CHECK(word <= 0xFFFF);
    }
    return 0;
}
