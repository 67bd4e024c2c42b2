// Adding a 64 MiB file of compressible data to a new archive through the ZFile API: 4096-byte
// sectors under the archive's compression list {2} (zlib), the archive closed so that its
// tables, listfile and attributes are written. The peer is what a writer that knows only zlib
// would do: compress2 per 4096-byte sector, each stored sector (or the sector itself when it
// does not shrink) pwrite-n after the last into a new file. Neither syncs to disk. The first
// archive of a run is read back and compared, so a writer that stored other bytes is no result.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/TableWriter.h"
#include "archive/ZFile.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace Quillmar::Kelvat;

constexpr size_t kContentSize = size_t(64) << 20;
constexpr uint32_t kSectorSize = 4096;
// What a copying caller hands over per call.
constexpr uint32_t kWriteChunk = 1u << 20;
constexpr const char* kName = "data.bin";

// The lines of a made-up stock list: fixed words and small numbers, so that sectors shrink to
// about a quarter as such text does.
std::string CompressibleContent() {
    static const char* const kShelves[] = {"north", "south", "east", "west", "cellar", "loft"};
    std::mt19937 random(41);
    std::string text;
    text.reserve(kContentSize + 128);
    char line[128];
    for (unsigned long long item = 0; text.size() < kContentSize; ++item) {
        const int length = std::snprintf(
            line, sizeof line, "item %08llu shelf=%s row=%02u weight=%u.%02u count=%u\n", item,
            kShelves[random() % 6], unsigned(random() % 40), unsigned(random() % 500),
            unsigned(random() % 100), unsigned(random() % 1000));
        text.append(line, size_t(length));
    }
    text.resize(kContentSize);
    return text;
}

struct Corpus {
    tests::TempFolder folder{"archive-write-bench"};
    std::string content = CompressibleContent();
};

const Corpus& Shared() {
    static const Corpus corpus;
    return corpus;
}

// Null when the file was added and the archive closed; else the step that failed.
const char* AddToNewArchive(const std::string& path, const std::string& content) {
    if (!CreateEmptyArchive(path.c_str(), 1, kSectorSize, 0)) return "CreateEmptyArchive failed";
    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveForWriting)) {
        return "the new archive did not open for writing";
    }
    System_Kelvat::HZFILERecord* file = nullptr;
    const char* failed = nullptr;
    if (!ZFileCreateFile(kName, handle, content.size(), kBlockZComp, &file)) {
        failed = "ZFileCreateFile failed";
    }
    for (size_t at = 0; failed == nullptr && at < content.size(); at += kWriteChunk) {
        const auto count = uint32_t(std::min<size_t>(kWriteChunk, content.size() - at));
        if (!ZFileWriteFile(count, file, content.data() + at)) failed = "ZFileWriteFile failed";
    }
    if (file != nullptr && !ZFileCloseFile(file) && failed == nullptr) {
        failed = "ZFileCloseFile failed";
    }
    if (!ZFileCloseArchive(handle) && failed == nullptr) failed = "ZFileCloseArchive failed";
    return failed;
}

// The archive holds the content, compressed.
bool HoldsContent(const std::string& path, const std::string& content) {
    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveReadTablesAtOpen)) return false;
    bool ok = false;
    KvtArchive* object = nullptr;
    KvtBlockEntry entry;
    if (GetFileEntry(handle, kName, nullptr, 0, nullptr, &object, &entry)) {
        ok = entry.fileSize == content.size() && entry.storedSize < content.size();
        ReleaseArchive(object);
    }
    void* buffer = nullptr;
    uint64_t size = 0;
    if (ok && ZFileReadWholeFile(handle, kName, &buffer, &size, 0, 0)) {
        ok = size == content.size() && std::memcmp(buffer, content.data(), content.size()) == 0;
        ZFileFreeWholeFile(buffer);
    } else {
        ok = false;
    }
    return ZFileCloseArchive(handle) && ok;
}

void BM_AddCompressed64MiB_Ours(benchmark::State& state) {
    const Corpus& corpus = Shared();
    if (corpus.folder.Path().empty()) return state.SkipWithError("no scratch folder");
    const std::string path = corpus.folder.Path() + "/new.kvt";
    bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        if (const char* failed = AddToNewArchive(path, corpus.content)) {
            return state.SkipWithError(failed);
        }
        if (!checked) {
            state.PauseTiming();
            if (!HoldsContent(path, corpus.content)) {
                return state.SkipWithError("the archive does not hold the file's bytes");
            }
            checked = true;
            state.ResumeTiming();
        }
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kContentSize));
}
BENCHMARK(BM_AddCompressed64MiB_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

bool DeflateSectors(const std::string& path, const std::string& content,
                    std::vector<uint8_t>& stored) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    off_t end = 0;
    for (size_t at = 0; ok && at < content.size(); at += kSectorSize) {
        const size_t length = std::min<size_t>(kSectorSize, content.size() - at);
        const auto* sector = reinterpret_cast<const Bytef*>(content.data() + at);
        uLongf packed = uLongf(stored.size());
        const bool shrank = compress2(stored.data(), &packed, sector, uLong(length),
                                      Z_DEFAULT_COMPRESSION) == Z_OK &&
                            packed < length;
        const void* bytes = shrank ? static_cast<const void*>(stored.data()) : sector;
        const size_t count = shrank ? packed : length;
        ok = pwrite(fd, bytes, count, end) == ssize_t(count);
        end += off_t(count);
    }
    return close(fd) == 0 && ok;
}

void BM_AddCompressed64MiB_Peer(benchmark::State& state) {
    const Corpus& corpus = Shared();
    if (corpus.folder.Path().empty()) return state.SkipWithError("no scratch folder");
    const std::string path = corpus.folder.Path() + "/sectors.bin";
    std::vector<uint8_t> stored(compressBound(kSectorSize));
    for (auto _ : state) {
        if (!DeflateSectors(path, corpus.content, stored)) {
            return state.SkipWithError("the sectors were not written");
        }
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kContentSize));
}
BENCHMARK(BM_AddCompressed64MiB_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
