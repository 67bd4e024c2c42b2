// Reads through an I/O stack (direct file and offset layers, as an archive file is read) against
// bare pread on the same file and offsets: 4 KiB random reads, where the per-call cost of the
// layers shows, and 1 MiB sequential ones. The file stays in the page cache after the first
// pass, so the pairs compare the stack's overhead rather than the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/FormatConstants.h"
#include "archive/io/IOStack.h"

namespace {

namespace Kelvat = System_Kelvat;

// One scratch file serves all four benchmarks: the static Scratch writes it and draws the random
// offsets on first use, and its destructor removes it. Read and ReadPeer run the same loop over
// the same offsets, one through ReadAt and the other through pread, and both shift each position
// by kBase. Their bookkeeping matches line for line, so the difference in time comes from the read
// calls; a change to one loop belongs in the other too.
constexpr int64_t kFileSize = 64 << 20;
constexpr uint32_t kBase = 512;  // the archive starts this far into the file
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPiece = 1 << 20;

struct Scratch {
    std::string folder;
    std::string file;
    std::vector<int64_t> offsets;

    Scratch() {
        char pattern[] = "/tmp/archiveiobench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        file = folder + "/data";
        std::vector<char> piece(kPiece);
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Writes one piece more than kFileSize, 65 in all, because reads are shifted by 512 bytes:
        // the sequential read at 63 MiB ends 512 bytes past 64 MiB and would otherwise come back
        // short.
        for (int64_t at = 0; at < kFileSize + kPiece; at += kPiece) {
            if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(kPiece)) std::abort();
        }
        close(fd);
        // The fixed seed gives each run the same 4096 offsets, drawn from pages 0 to 16383. They
        // are page-aligned only before the shift: offset 4096 reads file bytes 4608 to 8703, which
        // touches two pages.
        std::mt19937_64 random(42);
        std::uniform_int_distribution<int64_t> page(0, kFileSize / kPage - 1);
        offsets.resize(4096);
        for (int64_t& offset : offsets) offset = page(random) * kPage;
    }
    ~Scratch() {
        unlink(file.c_str());
        rmdir(folder.c_str());
    }
};

const Scratch& TheScratch() {
    static const Scratch scratch;
    return scratch;
}

Kelvat::HZFILERecord* OpenStack(benchmark::State& state) {
    Kelvat::HZFILERecord* file = nullptr;
    if (!Kelvat::OpenDiskFile(TheScratch().file.c_str(), 0, &file)) {
        state.SkipWithError("open failed");
        return nullptr;
    }
    // Makes offset 0 mean byte 512 of the file; ReadPeer adds the same amount by hand.
    file->stack->baseOffset = kBase;
    return file;
}

void Read(benchmark::State& state, uint32_t size, bool random) {
    Kelvat::HZFILERecord* file = OpenStack(state);
    if (file == nullptr) return;
    std::vector<char> buffer(size);
    const std::vector<int64_t>& offsets = TheScratch().offsets;
    size_t next = 0;
    int64_t at = 0;
    for (auto _ : state) {
        const int64_t offset = random ? offsets[next++ % offsets.size()] : at;
        // Wraps as soon as the next read would start at the end: after the one at 63 MiB, the next
        // is at 0. It is worked out for random reads too, so both modes carry the same loop cost.
        at = at + size >= kFileSize ? 0 : at + size;
        // ReadAt takes the wanted size and returns the size read through the same variable, so it
        // is set before each call.
        uint32_t count = size;
        if (!Kelvat::ReadAt(file, buffer.data(), offset, &count) || count != size) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    Kelvat::CloseFileRecord(file);
}

void ReadPeer(benchmark::State& state, uint32_t size, bool random) {
    const int fd = open(TheScratch().file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(size);
    const std::vector<int64_t>& offsets = TheScratch().offsets;
    size_t next = 0;
    int64_t at = 0;
    for (auto _ : state) {
        const int64_t offset = random ? offsets[next++ % offsets.size()] : at;
        at = at + size >= kFileSize ? 0 : at + size;
        // A short read counts as a failure here too, matching the check on count in Read.
        if (pread(fd, buffer.data(), size, offset + kBase) != static_cast<ssize_t>(size)) {
            state.SkipWithError("pread failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    close(fd);
}

void BM_StackRandom4K_Ours(benchmark::State& state) {
    Read(state, kPage, true);
}
void BM_StackRandom4K_Peer(benchmark::State& state) {
    ReadPeer(state, kPage, true);
}
void BM_StackSequential1M_Ours(benchmark::State& state) {
    Read(state, kPiece, false);
}
void BM_StackSequential1M_Peer(benchmark::State& state) {
    ReadPeer(state, kPiece, false);
}

BENCHMARK(BM_StackRandom4K_Ours);
BENCHMARK(BM_StackRandom4K_Peer);
BENCHMARK(BM_StackSequential1M_Ours);
BENCHMARK(BM_StackSequential1M_Peer);

}  // namespace
