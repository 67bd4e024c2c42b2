// Whole-file reads through the ZFile API against their peers, on 8 MiB of text-like data stored
// as zlib sectors in a version-3 archive:
// - ZFileReadWholeFile against a direct per-sector inflate of the same stored sectors (one read
//   of the stored run, then zlib's uncompress per sector), at 4 KiB and 16 KiB sectors;
// - ZFileReadWholeFile against `gzip -dc` of the same content (a process per read);
// - the archives with 64 KiB MD5 pieces against the same archives without them.
// The archives are written by tools/kvt_reference.py when the benchmarks start.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"

#ifndef VASTMOOR_KVT_REFERENCE
#error "VASTMOOR_KVT_REFERENCE must name tools/kvt_reference.py"
#endif

// Run hands this environment to its children; it is declared here because unistd.h shows it only
// under some feature macros.
extern "C" char** environ;

namespace {

using namespace Quillmar::Kelvat;

// A multiple of both sector sizes, 2048 sectors of 4096 bytes or 512 of 16384, so the last sector
// is a full one.
constexpr size_t kContentSize = 8u << 20;
constexpr uint32_t kPieceSize = 64u << 10;
constexpr const char* kName = "data.bin";
// The first byte of a sector that shrank, the same 2 that the layout in Make asks for under
// "codecs". InflateSectors accepts no other.
constexpr uint8_t kZlibType = 0x02;

// Runs a program found through PATH with its output sent to stdoutPath, and waits for it. True
// only when the child started, was reaped and exited with 0; death by a signal counts as failure.
bool Run(const std::vector<std::string>& args, const char* stdoutPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath,
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers borrow the strings of args, which outlive the spawn. The cast only satisfies
    // the signature, as posix_spawnp does not write to the strings.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Words of skewed frequency, so that the sectors compress about as text does.
std::string TextLikeContent() {
    // The fixed seed gives the same text on each run with the same standard library, so results of
    // separate runs can be compared.
    std::mt19937 random(23);
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) {
        std::string word;
        // Words have 2 to 10 letters.
        const int length = 2 + static_cast<int>(random() % 9);
        for (int c = 0; c < length; ++c) word += static_cast<char>('a' + random() % 26);
        words.push_back(word);
    }
    // Draws average 99, so the early words come up far more often than the late ones. The modulo
    // below folds the rare draw of 2000 or more back into the list.
    std::geometric_distribution<int> pick(0.01);
    std::string text;
    // The last round starts at kContentSize - 1 at most and adds up to 10 letters and 2 separator
    // bytes, ending at kContentSize + 11, so the text never has to be reallocated.
    text.reserve(kContentSize + 16);
    while (text.size() < kContentSize) {
        text += words[static_cast<size_t>(pick(random)) % words.size()];
        text += random() % 12 == 0 ? ".\n" : " ";
    }
    // Cuts off the overshoot: the byte counts and the comparison in BM_WholeFileCheck need exactly
    // kContentSize.
    text.resize(kContentSize);
    return text;
}

// One archive opened twice: the ZFile API reads through handle, the zlib peer through fd. The
// defaults 0 and -1 tell the destructor of Corpus what was never opened.
struct Archive {
    ZFileArchiveHandle handle = 0;
    int fd = -1;
    uint64_t position = 0;  // of the file's stored data in the archive file
    uint64_t storedSize = 0;
};

// Owns the scratch folder, the content, its gzip copy and the four archives. The constructor stops
// at the first step that fails and leaves ok_ false, so callers must check ok() before they use
// Get.
class Corpus {
public:
    Corpus() {
        char pattern[] = "/tmp/archive-read-bench-XXXXXX";
        // mkdtemp writes the final name over the X's, so pattern has to be a writable array and
        // not a pointer to a literal.
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        content_ = TextLikeContent();
        const std::filesystem::path plain = folder_ / "content.txt";
        // The unnamed stream is closed at the end of the statement, so the whole text is in the
        // file before gzip opens it.
        std::ofstream(plain, std::ios::binary) << content_;
        gzipped_ = folder_ / "content.txt.gz";
        if (!Run({"gzip", "-6", "-c", plain.string()}, gzipped_.c_str())) return;

        std::string hex;
        hex.reserve(content_.size() * 2);
        for (unsigned char c : content_) {
            // The loop variable is unsigned, which keeps c >> 4 within 0 to 15. The letter 'a',
            // 0x61, becomes "61".
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        for (uint32_t sectorSize : {4096u, 16384u}) {
            for (bool pieces : {false, true}) {
                if (!Make(sectorSize, pieces, hex)) return;
            }
        }
        ok_ = true;
    }
    // Closes the archives first, then removes the folder with the files they came from. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~Corpus() {
        for (auto& [key, archive] : archives_) {
            if (archive.handle != 0) ZFileCloseArchive(archive.handle);
            if (archive.fd >= 0) close(archive.fd);
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    bool ok() const { return ok_; }
    const std::string& Content() const { return content_; }
    const std::filesystem::path& Gzipped() const { return gzipped_; }
    // at() throws for a pair that Make has not stored, so the sizes given in SectorSizes must be
    // among those the constructor loops over.
    const Archive& Get(uint32_t sectorSize, bool pieces) const {
        return archives_.at({sectorSize, pieces});
    }

private:
    // Writes one layout, has the reference tool build the archive from it, and opens the result.
    // The layout goes through a file because 16 MiB of hex digits would not fit in a command-line
    // argument.
    bool Make(uint32_t sectorSize, bool pieces, const std::string& hex) {
        const std::string stem = std::to_string(sectorSize) + (pieces ? "-md5" : "");
        const std::filesystem::path layout = folder_ / (stem + ".json");
        const std::filesystem::path path = folder_ / (stem + ".kvt");
        std::ofstream(layout) << R"({"version": 3, "sector_size": )" << sectorSize
                              << R"(, "md5_piece": )" << (pieces ? kPieceSize : 0)
                              << R"(, "files": [{"name": ")" << kName << R"(", "hex": ")" << hex
                              << R"(", "codecs": [2]}]})";
        if (!Run({"/usr/bin/python3", "-B", VASTMOOR_KVT_REFERENCE, "write", "--out", path.string(),
                  "--layout-file", layout.string()},
                 "/dev/null")) {
            return false;
        }
        Archive archive;
        if (!ZFileOpenArchive(&archive.handle, path.c_str(), 1, kArchiveReadTablesAtOpen)) {
            return false;
        }
        KvtArchive* object = nullptr;
        KvtBlockEntry entry;
        if (!GetFileEntry(archive.handle, kName, nullptr, 0, nullptr, &object, &entry)) {
            return false;
        }
        // The entry's position counts from the archive's base, while pread needs an offset in the
        // file. The base is read before the reference to the object is given back.
        archive.position = object->base + entry.position;
        archive.storedSize = entry.storedSize;
        ReleaseArchive(object);
        archive.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Stored before the last checks, so that the destructor closes the handle and descriptor
        // even when this returns false.
        archives_[{sectorSize, pieces}] = archive;
        return archive.fd >= 0 && entry.fileSize == content_.size();
    }

    std::filesystem::path folder_;
    std::string content_;
    std::filesystem::path gzipped_;
    std::map<std::pair<uint32_t, bool>, Archive> archives_;
    bool ok_ = false;
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// program exit.
const Corpus& Shared() {
    static Corpus corpus;
    return corpus;
}

// ZFileReadWholeFile of the archive of the benchmark's sector size, with or without pieces.
void ReadWhole(benchmark::State& state, bool pieces) {
    if (!Shared().ok()) return state.SkipWithError("the archives could not be made");
    const Archive& archive = Shared().Get(static_cast<uint32_t>(state.range(0)), pieces);
    for (auto _ : state) {
        void* buffer = nullptr;
        uint64_t size = 0;
        // Each round gets a new buffer and frees it inside the timing; the zlib peer allocates and
        // frees in its loop likewise.
        if (!ZFileReadWholeFile(archive.handle, kName, &buffer, &size, 0, 0)) {
            return state.SkipWithError("ZFileReadWholeFile failed");
        }
        benchmark::DoNotOptimize(buffer);
        ZFileFreeWholeFile(buffer);
    }
    // Counts unpacked bytes, so the rates of both sides compare however well the sectors shrank.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// What a reader of the format that knows only zlib would do: the stored run in one read, then
// each sector inflated into its place (a sector that did not shrink is stored as it is).
bool InflateSectors(const Archive& archive, uint32_t sectorSize, std::vector<uint8_t>& stored,
                    uint8_t* out) {
    // The stored run opens with a table of 32-bit offsets, one more than there are sectors, each
    // counted from the start of the run. Sector i lies between offsets i and i + 1.
    stored.resize(archive.storedSize);
    if (pread(archive.fd, stored.data(), stored.size(), static_cast<off_t>(archive.position)) !=
        static_cast<ssize_t>(stored.size())) {
        return false;
    }
    const uint32_t count = static_cast<uint32_t>((kContentSize + sectorSize - 1) / sectorSize);
    const auto offset = [&](uint32_t i) {
        uint32_t value;
        // memcpy reads the value from a plain byte buffer without alignment or aliasing trouble.
        std::memcpy(&value, stored.data() + 4 * i, 4);
        return value;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t from = offset(i), to = offset(i + 1);
        // The last sector of a content that is no multiple of the sector size would be shorter;
        // without the minimum its target would run past the output.
        const size_t length = std::min<size_t>(sectorSize, kContentSize - size_t{i} * sectorSize);
        uint8_t* target = out + size_t{i} * sectorSize;
        // A stored length equal to the plain length marks a raw sector, which has no type byte in
        // front.
        if (to - from == length) {
            std::memcpy(target, stored.data() + from, length);
            continue;
        }
        // Holds the room at the target on entry and the bytes written on return. With from 8196
        // and to 9720, the type byte is at 8196 and the zlib stream is the 1523 bytes from 8197.
        uLongf produced = static_cast<uLongf>(length);
        if (stored[from] != kZlibType ||
            uncompress(target, &produced, stored.data() + from + 1, to - from - 1) != Z_OK ||
            produced != length) {
            return false;
        }
    }
    return true;
}

void BM_WholeFileInflate_Ours(benchmark::State& state) {
    ReadWhole(state, false);
}

void BM_WholeFileInflate_Peer(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the archives could not be made");
    const uint32_t sectorSize = static_cast<uint32_t>(state.range(0));
    const Archive& archive = Shared().Get(sectorSize, false);
    for (auto _ : state) {
        // Declared inside the loop so that allocating the input buffer is part of each timed read.
        std::vector<uint8_t> stored;
        auto* out = static_cast<uint8_t*>(std::malloc(kContentSize));
        if (out == nullptr || !InflateSectors(archive, sectorSize, stored, out)) {
            std::free(out);
            return state.SkipWithError("inflate failed");
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// The same measurement as BM_WholeFileInflate_Ours, under a name that pairs it with the gzip peer.
void BM_WholeFileGzip_Ours(benchmark::State& state) {
    ReadWhole(state, false);
}

void BM_WholeFileGzip_Peer(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the archives could not be made");
    const std::string gzipped = Shared().Gzipped().string();
    for (auto _ : state) {
        // The sector size means nothing to gzip, so both arguments time the same command, process
        // start included.
        if (!Run({"gzip", "-dc", gzipped}, "/dev/null")) return state.SkipWithError("gzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

void BM_WholeFileMd5Pieces_Ours(benchmark::State& state) {
    ReadWhole(state, true);
}

// The peer here is our own read of the archive without pieces, so the difference is what the
// pieces cost.
void BM_WholeFileMd5Pieces_Peer(benchmark::State& state) {
    ReadWhole(state, false);
}

// The content itself must come back: a benchmark of a wrong read would measure nothing.
void BM_WholeFileCheck(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the archives could not be made");
    for (auto _ : state) {
        for (uint32_t sectorSize : {4096u, 16384u}) {
            for (bool pieces : {false, true}) {
                void* buffer = nullptr;
                uint64_t size = 0;
                const bool read = ZFileReadWholeFile(Shared().Get(sectorSize, pieces).handle, kName,
                                                     &buffer, &size, 0, 0);
                // The size is compared first, so memcmp never runs past the end of the content.
                const bool same = read && size == kContentSize &&
                                  std::memcmp(buffer, Shared().Content().data(), size) == 0;
                ZFileFreeWholeFile(buffer);
                if (!same) return state.SkipWithError("an archive does not read as written");
            }
        }
    }
}

BENCHMARK(BM_WholeFileCheck)->Iterations(1);
// Both sector sizes, timed by the clock: the gzip peer spends its time in another process.
void SectorSizes(benchmark::internal::Benchmark* b) {
    // Each Arg arrives as state.range(0) and picks the archive.
    b->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_WholeFileInflate_Ours)->Apply(SectorSizes);
BENCHMARK(BM_WholeFileInflate_Peer)->Apply(SectorSizes);
BENCHMARK(BM_WholeFileGzip_Ours)->Apply(SectorSizes);
BENCHMARK(BM_WholeFileGzip_Peer)->Apply(SectorSizes);
BENCHMARK(BM_WholeFileMd5Pieces_Ours)->Apply(SectorSizes);
BENCHMARK(BM_WholeFileMd5Pieces_Peer)->Apply(SectorSizes);

}  // namespace
