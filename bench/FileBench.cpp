// The file API over the POSIX provider against the bare system calls on the same file: 1 MiB
// sequential reads and writes, 4 KiB random positioned reads, and a type query against a
// plain stat. The file lives in the page cache after the first pass, so the pairs compare the
// per-call cost of the provider stack rather than the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/file/File.h"

namespace {

namespace File = Quillmar::File;

// 64 MiB is 64 pieces or 16384 pages. The size must stay a multiple of kPiece, because the
// sequential benchmarks rewind only when their position equals kFileSize exactly.
constexpr int64_t kFileSize = 64 << 20;
constexpr int32_t kPiece = 1 << 20;
constexpr int32_t kPage = 4096;

// One scratch folder with a filled file for the whole run, removed at exit.
struct Scratch {
    std::string folder;
    std::string file;
    std::vector<int64_t> offsets;  // the random reads, the same for both sides

    // Setup failures abort the program, since there is no benchmark state here to report them on.
    Scratch() {
        char pattern[] = "/tmp/filebench-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        if (mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        file = folder + "/data";
        std::vector<char> piece(kPiece);
        // The cast keeps the low byte, so index 9 gives 279 - 256 = 23, and the pattern repeats
        // every 256 bytes.
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (int64_t at = 0; at < kFileSize; at += kPiece) {
            // This also catches a failed open, since writing to descriptor -1 fails.
            if (write(fd, piece.data(), piece.size()) != kPiece) std::abort();
        }
        close(fd);
        // The fixed seed gives the same offsets in every run, which keeps results comparable
        // between runs as well as between the two sides.
        std::mt19937_64 random(42);
        // Both bounds are inclusive, hence the - 1: the last page is 16383, at offset 67104768,
        // and a read of 4096 bytes there ends exactly at the end of the file.
        std::uniform_int_distribution<int64_t> page(0, kFileSize / kPage - 1);
        offsets.resize(4096);
        for (int64_t& offset : offsets) offset = page(random) * kPage;
    }
    // rmdir removes only an empty folder, so both files go first. The second exists only if a
    // write benchmark ran, and a failed unlink is ignored.
    ~Scratch() {
        unlink(file.c_str());
        unlink((folder + "/written").c_str());
        rmdir(folder.c_str());
    }
};

// The folder and its 64 MiB file are made when the first benchmark asks for them, and the static's
// destructor removes them at exit.
const Scratch& TheScratch() {
    static const Scratch scratch;
    return scratch;
}

void BM_SeqRead_Ours(benchmark::State& state) {
    File::StreamRecord* record = nullptr;
    if (!File::Open(TheScratch().file.c_str(),
                    File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &record)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<char> buffer(kPiece);
    int64_t at = 0;
    for (auto _ : state) {
        // After 64 reads the file is used up and reading starts over. The rewind is inside the
        // timed loop here and in the peer, so both pay for it equally.
        if (at == kFileSize) {
            File::SetPosition(record, 0, 0);
            at = 0;
        }
        if (!File::Read(kPiece, record, buffer.data())) state.SkipWithError("read failed");
        at += kPiece;
        benchmark::DoNotOptimize(buffer.data());
    }
    File::Close(record);
    state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_SeqRead_Peer(benchmark::State& state) {
    const int fd = open(TheScratch().file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kPiece);
    int64_t at = 0;
    for (auto _ : state) {
        if (at == kFileSize) {
            lseek(fd, 0, SEEK_SET);
            at = 0;
        }
        // The read moves the descriptor's own position, so at only tracks when to rewind. A short
        // read counts as a failure.
        if (read(fd, buffer.data(), kPiece) != kPiece) state.SkipWithError("read failed");
        at += kPiece;
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_SeqWrite_Ours(benchmark::State& state) {
    const std::string path = TheScratch().folder + "/written";
    File::StreamRecord* record = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateAlways, &record)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<char> buffer(kPiece, 'w');
    int64_t at = 0;
    for (auto _ : state) {
        // The first 64 writes extend the file to its full size; later passes overwrite the same
        // range, so the file never grows past 64 MiB.
        if (at == kFileSize) {
            File::SetPosition(record, 0, 0);
            at = 0;
        }
        if (!File::Write(record, buffer.data(), kPiece)) state.SkipWithError("write failed");
        at += kPiece;
    }
    File::Close(record);
    state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_SeqWrite_Peer(benchmark::State& state) {
    const std::string path = TheScratch().folder + "/written";
    // The path is the one the other write benchmark uses, so O_TRUNC makes this side start from an
    // empty file too. Nothing is synced to disk on this side: the time is that of the write calls.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(kPiece, 'w');
    int64_t at = 0;
    for (auto _ : state) {
        if (at == kFileSize) {
            lseek(fd, 0, SEEK_SET);
            at = 0;
        }
        if (write(fd, buffer.data(), kPiece) != kPiece) state.SkipWithError("write failed");
        at += kPiece;
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_RandomRead_Ours(benchmark::State& state) {
    const Scratch& scratch = TheScratch();
    File::StreamRecord* record = nullptr;
    if (!File::Open(scratch.file.c_str(),
                    File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &record)) {
        state.SkipWithError("open failed");
        return;
    }
    char buffer[kPage];
    size_t next = 0;
    for (auto _ : state) {
        // The index wraps around after 4096 reads, so a longer run repeats the same sequence of
        // offsets.
        const int64_t offset = scratch.offsets[next++ % scratch.offsets.size()];
        if (!File::ReadAt(kPage, record, buffer, offset)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
    }
    File::Close(record);
    state.SetBytesProcessed(state.iterations() * kPage);
}

void BM_RandomRead_Peer(benchmark::State& state) {
    const Scratch& scratch = TheScratch();
    const int fd = open(scratch.file.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[kPage];
    size_t next = 0;
    for (auto _ : state) {
        const int64_t offset = scratch.offsets[next++ % scratch.offsets.size()];
        // pread takes the offset with the call and leaves the file position alone, so one system
        // call does the work and no lseek is needed.
        if (pread(fd, buffer, kPage, offset) != kPage) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * kPage);
}

void BM_GetType_Ours(benchmark::State& state) {
    const char* path = TheScratch().file.c_str();
    for (auto _ : state) {
        File::FileType type = File::GetType(path);
        benchmark::DoNotOptimize(type);
    }
}

void BM_GetType_Peer(benchmark::State& state) {
    const char* path = TheScratch().file.c_str();
    for (auto _ : state) {
        struct stat st {};
        // Sorts the result into three values as a type query would: 0 when stat fails, 2 for a
        // directory, 1 for anything else. The scratch file gives 1.
        const int type = stat(path, &st) != 0 ? 0 : S_ISDIR(st.st_mode) ? 2 : 1;
        benchmark::DoNotOptimize(type);
    }
}

// Benchmarks run and are listed in the order of registration, so each pair stays side by side in
// the report.
BENCHMARK(BM_SeqRead_Ours);
BENCHMARK(BM_SeqRead_Peer);
BENCHMARK(BM_SeqWrite_Ours);
BENCHMARK(BM_SeqWrite_Peer);
BENCHMARK(BM_RandomRead_Ours);
BENCHMARK(BM_RandomRead_Peer);
BENCHMARK(BM_GetType_Ours);
BENCHMARK(BM_GetType_Peer);

}  // namespace
