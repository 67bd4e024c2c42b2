// Partial files against the bare system calls on the same folder: sequential WriteBlocks of
// 16 KiB blocks into a PartialFile against a pwrite loop, and into a SplitPartialFile (which
// syncs and rewrites its ".meta" file after every block) against pwrite with fdatasync per
// block. The files stay in the page cache, so the first pair compares the per-block cost of
// the provider stack and the bitfield; the second is bound by the disk's sync rate on both
// sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "streaming/storage/PartialFile.h"

namespace {

namespace Storage = Quillmar::Storage;

constexpr int64_t kFileSize = 64 << 20;
constexpr int64_t kSyncedSize = 8 << 20;
constexpr int32_t kBlock = Storage::kDefaultBlockSize;

struct Scratch {
    std::string folder;
    std::vector<char> block = std::vector<char>(kBlock);

    Scratch() {
        char pattern[] = "/tmp/storagebench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

template <typename Open>
void WriteAllBlocks(benchmark::State& state, int64_t size, Open open) {
    Scratch& scratch = TheScratch();
    auto file = open((scratch.folder + "/ours" + std::to_string(size)).c_str(), size);
    if (file == nullptr) {
        state.SkipWithError("the partial file did not open");
        return;
    }
    for (auto _ : state) {
        for (int64_t at = 0; at < size; at += kBlock) {
            if (!file->WriteBlocks(scratch.block.data(), at, kBlock)) {
                state.SkipWithError("WriteBlocks failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void PwriteAllBlocks(benchmark::State& state, int64_t size, bool sync) {
    Scratch& scratch = TheScratch();
    const std::string path = scratch.folder + "/peer" + std::to_string(size);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        state.SkipWithError("the peer's file did not open");
        return;
    }
    for (auto _ : state) {
        for (int64_t at = 0; at < size; at += kBlock) {
            if (pwrite(fd, scratch.block.data(), kBlock, at) != kBlock ||
                (sync && fdatasync(fd) != 0)) {
                state.SkipWithError("pwrite failed");
                close(fd);
                return;
            }
        }
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_WriteBlocks_Ours(benchmark::State& state) {
    WriteAllBlocks(state, kFileSize, [](const char* path, int64_t size) {
        return Storage::OpenPartialFile(Quillmar::File::GetStackBelowStreaming(), path, size, 1);
    });
}
void BM_WriteBlocks_Peer(benchmark::State& state) {
    PwriteAllBlocks(state, kFileSize, false);
}

void BM_SplitWriteBlocks_Ours(benchmark::State& state) {
    WriteAllBlocks(state, kSyncedSize, [](const char* path, int64_t size) {
        return Storage::OpenSplitPartialFile(Quillmar::File::GetStackBelowStreaming(), path, size,
                                             1);
    });
}
void BM_SplitWriteBlocks_Peer(benchmark::State& state) {
    PwriteAllBlocks(state, kSyncedSize, true);
}

BENCHMARK(BM_WriteBlocks_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBlocks_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitWriteBlocks_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitWriteBlocks_Peer)->Unit(benchmark::kMillisecond);

}  // namespace
