// A patch file at the top of a three-level chain of 10 MiB targets, read whole through the
// ZFile API (open flag 0x2000: four archives, the base and one patch file in each of the
// others), against the three ApplyPatchBuffer calls that make the same target from the same
// patches in memory. The chain also reads every level and checks seven MD5s (the base, three
// patches, three targets): PatchChainChecked compares it with the applies and those digests.
//
// Counters of the chain's run: peak_MiB, the most bytes live at once in operator new during
// one read (the output included), and peak_per_bound, that peak over base + two targets + the
// largest patch.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/FileApi.h"
#include "archive/FileWrite.h"
#include "archive/TableWriter.h"
#include "archive/ZFile.h"
#include "archive/io/PatchTestSupport.h"
#include "archive/patch/Patch.h"
#include "base/hash/Md5.h"

// ---- counting operator new ----

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Counted by what malloc gives, so that delete takes off exactly what new added.
__attribute__((noinline)) void* Counted(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    const auto usable = static_cast<int64_t>(malloc_usable_size(block));
    const int64_t live = g_live.fetch_add(usable) + usable;
    int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block;
}

__attribute__((noinline)) void Uncounted(void* block) {
    if (block == nullptr) return;
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
    std::free(block);
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = Counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = Counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return Counted(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return Counted(size);
}
void operator delete(void* p) noexcept {
    Uncounted(p);
}
void operator delete[](void* p) noexcept {
    Uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
    Uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
    Uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Uncounted(p);
}

namespace {

using namespace Quillmar::Kelvat;
using Bytes = std::vector<uint8_t>;

constexpr size_t kTargetSize = 10u << 20;
constexpr int kLevels = 3;
constexpr const char* kName = "data\\big.bin";

class Chain {
public:
    Chain() {
        char pattern[] = "/tmp/patch-chain-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        ZFileGetSettings().repairDisabled = 1;
        std::mt19937 random(7);
        versions_.emplace_back(kTargetSize);
        for (uint8_t& b : versions_[0]) b = static_cast<uint8_t>(random());
        for (int level = 1; level <= kLevels; ++level) {
            Bytes next = versions_.back();
            next.resize(kTargetSize - 4096 * (kLevels - level));
            for (int i = 0; i < 2000; ++i) next[random() % next.size()] ^= 0x21;
            versions_.push_back(std::move(next));
            patches_.push_back(
                System_Kelvat::test::MakeChunkedPatch(versions_[level - 1], versions_[level]));
        }
        if (!Write(0, versions_[0], 0)) return;
        for (int level = 1; level <= kLevels; ++level) {
            if (!Write(level, patches_[level - 1], kBlockPatch)) return;
        }
        for (int level = 0; level <= kLevels; ++level) {
            ZFileArchiveHandle handle = 0;
            const std::string path = PathOf(level);
            if (!ZFileOpenArchive(&handle, path.c_str(), 10 + level, 0)) return;
            handles_.push_back(handle);
        }
        ok_ = true;
    }
    ~Chain() {
        for (ZFileArchiveHandle handle : handles_) ZFileCloseArchive(handle);
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    bool ok() const { return ok_; }
    const Bytes& Version(int level) const { return versions_[static_cast<size_t>(level)]; }
    const Bytes& Patch(int level) const { return patches_[static_cast<size_t>(level - 1)]; }

private:
    std::string PathOf(int level) const {
        return (folder_ / ("level-" + std::to_string(level) + ".kvt")).string();
    }

    bool Write(int level, const Bytes& data, uint32_t flags) {
        const std::string path = PathOf(level);
        ZFileArchiveHandle handle = 0;
        HZFILERecord* file = nullptr;
        if (!CreateEmptyArchive(path.c_str(), 1, 4096, 0) ||
            !ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveForWriting)) {
            return false;
        }
        const bool written =
            ZFileCreateFile(kName, handle, data.size(), kCreateReplace | flags, &file) &&
            ZFileWriteFile(static_cast<uint32_t>(data.size()), file, data.data());
        const bool closed = file != nullptr && CloseWrittenFile(file);
        return ZFileCloseArchive(handle) && written && closed;
    }

    std::filesystem::path folder_;
    std::vector<Bytes> versions_;
    std::vector<Bytes> patches_;
    std::vector<ZFileArchiveHandle> handles_;
    bool ok_ = false;
};

Chain& TheChain() {
    static Chain chain;
    return chain;
}

void BM_PatchChain_Ours(benchmark::State& state) {
    Chain& chain = TheChain();
    if (!chain.ok()) {
        state.SkipWithError("the chain's archives could not be made");
        return;
    }
    const Bytes& top = chain.Version(kLevels);
    int64_t peak = 0;
    for (auto _ : state) {
        const int64_t before = g_live.load();
        g_peak.store(before);
        HZFILERecord* file = nullptr;
        if (ZFileOpenFile(0, kName, kOpenFileApplyPatchChain, &file) != kOpenedFromArchive) {
            state.SkipWithError("the top file does not open");
            return;
        }
        Bytes target(ZFileGetFileSize(file));
        uint32_t read = 0;
        const bool ok =
            ZFileReadFile(file, target.data(), static_cast<uint32_t>(target.size()), &read);
        ZFileCloseFile(file);
        peak = std::max(peak, g_peak.load() - before);
        if (!ok || read != top.size()) {
            state.SkipWithError("the chain does not read");
            return;
        }
        benchmark::DoNotOptimize(target.data());
    }
    size_t largestPatch = 0;
    for (int level = 1; level <= kLevels; ++level) {
        largestPatch = std::max(largestPatch, chain.Patch(level).size());
    }
    const double bound =
        static_cast<double>(chain.Version(0).size() + 2 * kTargetSize + largestPatch);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_bound"] = static_cast<double>(peak) / bound;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(top.size()));
}

// The applies alone, or with the digests a chain must check on its way (the base, then each
// level's patch and target), compared with each other as the chain does.
void Applies(benchmark::State& state, bool checked) {
    Chain& chain = TheChain();
    if (!chain.ok()) {
        state.SkipWithError("the chain's archives could not be made");
        return;
    }
    using Digest = std::array<uint8_t, 16>;
    auto digestOf = [](const Bytes& data) {
        Digest digest;
        Quillmar::Hash::ComputeMd5(digest.data(), data.data(), data.size());
        return digest;
    };
    // What the archives' tables and the patches' chunks hold, known before the read.
    std::vector<Digest> expected{digestOf(chain.Version(0))};
    for (int level = 1; level <= kLevels; ++level) {
        expected.push_back(digestOf(chain.Patch(level)));
        expected.push_back(digestOf(chain.Version(level)));
    }
    auto sound = [&](const Bytes& data, size_t index) {
        return !checked || digestOf(data) == expected[index];
    };
    std::vector<Bytes> targets;
    for (int level = 1; level <= kLevels; ++level) {
        targets.emplace_back(chain.Version(level).size());
    }
    for (auto _ : state) {
        const Bytes* source = &chain.Version(0);
        bool ok = sound(*source, 0);
        for (int level = 1; level <= kLevels && ok; ++level) {
            const Bytes& patch = chain.Patch(level);
            Bytes& target = targets[static_cast<size_t>(level - 1)];
            const size_t at = static_cast<size_t>(2 * level - 1);
            ok = sound(patch, at) &&
                 Quillmar::Patch::ApplyPatchBuffer(patch.data(), patch.size(), target.data(),
                                                   target.size(), source->data(), source->size()) &&
                 sound(target, at + 1);
            source = &target;
        }
        if (!ok) {
            state.SkipWithError("a patch does not apply");
            return;
        }
        benchmark::DoNotOptimize(targets.back().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chain.Version(kLevels).size()));
}

void BM_PatchChain_Peer(benchmark::State& state) {
    Applies(state, false);
}

void BM_PatchChainChecked_Peer(benchmark::State& state) {
    Applies(state, true);
}

BENCHMARK(BM_PatchChain_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchChain_Peer)->Unit(benchmark::kMillisecond);
// The same read of the chain, against the applies with the chain's digests.
const bool g_checkedOurs =
    benchmark::RegisterBenchmark("BM_PatchChainChecked_Ours", &BM_PatchChain_Ours)
        ->Unit(benchmark::kMillisecond) != nullptr;
BENCHMARK(BM_PatchChainChecked_Peer)->Unit(benchmark::kMillisecond);

}  // namespace
