// A write-cache backup found beside an archive at open. The first byte picks whether the
// backup gets its right digest (so the restore itself runs); the rest is the backup before it.
// Whatever the bytes, the backup is gone afterwards unless the archive could not be written,
// and a restore leaves the file exactly as the backup describes it.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/Writer.h"
#include "base/hash/Md5.h"
#include "tests/support/FuzzSupport.h"

namespace {

constexpr size_t kArchiveSize = 4096;

// A folder of the run's own, removed at exit.
struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/backup-fuzz-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& Folder() {
    static const Scratch scratch;
    return scratch.path;
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

uint64_t Get64(const std::string& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t pick = input.Byte();
    std::string backup(input.Rest());
    if (pick & 1) {
        uint8_t digest[16];
        Quillmar::Hash::ComputeMd5(digest, backup.data(), backup.size());
        backup.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string archive = Folder() + "/a.kvt";
    const std::string backupPath = archive + ".writeCacheBackup";
    std::string before(kArchiveSize, '\0');
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7);
    Write(archive, before);
    Write(backupPath, backup);

    const bool opened = Quillmar::Kelvat::RestoreWriteCacheBackup(archive.c_str());
    const std::string after = Read(archive);
    FUZZ_CHECK(opened);  // a file this process may write is always put back or left alone
    FUZZ_CHECK(Read(backupPath).empty() && std::ifstream(backupPath).fail());
    if (after != before) {
        // Put back: header and tail as the backup holds them, the size where the tail ends.
        FUZZ_CHECK(backup.size() >= 48);
        const uint64_t base = Get64(backup, 0);
        const uint32_t h = static_cast<uint32_t>(Get64(backup, 8));
        const uint64_t tailStart = Get64(backup, 16);
        const uint32_t t = static_cast<uint32_t>(Get64(backup, 24));
        FUZZ_CHECK(tailStart <= kArchiveSize);
        FUZZ_CHECK(after.size() == tailStart + t);
        FUZZ_CHECK(after.compare(tailStart, t, backup, 32 + h, t) == 0);
        FUZZ_CHECK(base + h <= tailStart && after.compare(base, h, backup, 32, h) == 0);
    }
    return 0;
}
