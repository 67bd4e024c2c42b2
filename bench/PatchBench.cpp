// ApplyBsdiff on a 10 MiB target against `bspatch` on the patch Debian's bsdiff made for it.
// Both read the source and the patch from files (page cache warm) and write the target to a
// file; ours reads the converted patch (uncompressed blocks), bspatch its bzip2'd original, which
// is where the difference lies. The patch is made once, when the benchmarks start (bsdiff takes
// some seconds on 10 MiB).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "archive/compression/CodecTestSupport.h"
#include "archive/patch/Patch.h"

#ifndef VASTMOOR_BSDIFF_TO_KVT
#error "VASTMOOR_BSDIFF_TO_KVT must name tools/bsdiff_to_kvt.py"
#endif

namespace {

using codec_test::Bytes;
namespace fs = std::filesystem;

constexpr size_t kTargetSize = size_t{10} << 20;

// A new version of a file: scattered byte edits, a few insertions and deletions.
Bytes NewVersion(const Bytes& old) {
    std::mt19937 random(17);
    Bytes out;
    out.reserve(old.size() + 65536);
    size_t at = 0;
    while (at < old.size()) {
        const size_t run = std::min<size_t>(old.size() - at, 20000 + random() % 200000);
        out.insert(out.end(), old.begin() + long(at), old.begin() + long(at + run));
        at += run;
        switch (random() % 3) {
            case 0: at += random() % 2000; break;
            case 1: {
                const Bytes inserted = codec_test::Random(random() % 3000, random());
                out.insert(out.end(), inserted.begin(), inserted.end());
                break;
            }
            default: break;
        }
        for (int i = 0; i < 50 && run > 0; ++i) out[out.size() - 1 - random() % run] ^= 1;
    }
    out.resize(kTargetSize);
    return out;
}

// One read of the whole file, as a program would load a patch level.
Bytes Load(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes out(fs::file_size(path));
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return in ? out : Bytes();
}

class PatchFixture {
public:
    PatchFixture() {
        if (folder_.path().empty()) return;
        const Bytes old = codec_test::Mixed(kTargetSize + 40000, 5);
        const Bytes target = NewVersion(old);
        codec_test::WriteFile(Old(), old);
        codec_test::WriteFile(folder_.path() / "new", target);
        if (codec_test::RunProgram({"/usr/bin/bsdiff", Old(), folder_.path() / "new", Original()},
                                   {}, {}) != 0 ||
            codec_test::RunProgram({"/usr/bin/python3", "-B", VASTMOOR_BSDIFF_TO_KVT, Old(),
                                    Original(), Converted(), "--form", "bare"},
                                   {}, {}) != 0) {
            return;
        }
        ok_ = true;
    }

    bool ok() const { return ok_; }
    fs::path Old() const { return folder_.path() / "old"; }
    fs::path Original() const { return folder_.path() / "p.bsdiff"; }
    fs::path Converted() const { return folder_.path() / "p.kvt"; }
    fs::path Out() const { return folder_.path() / "out"; }

private:
    codec_test::TempFolder folder_;
    bool ok_ = false;
};

const PatchFixture& Shared() {
    static PatchFixture fixture;
    return fixture;
}

void BM_Bsdiff_Ours(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("bsdiff or the converter failed");
    for (auto _ : state) {
        const Bytes old = Load(Shared().Old());
        const Bytes patch = Load(Shared().Converted());
        std::unique_ptr<uint8_t[]> target(new uint8_t[kTargetSize]);
        if (!Quillmar::Patch::ApplyBsdiff(patch.size(), patch.data(), target.get(), kTargetSize,
                                          old.data(), old.size())) {
            return state.SkipWithError("the converted patch does not apply");
        }
        codec_test::WriteFile(Shared().Out(), target.get(), kTargetSize);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTargetSize));
}

void BM_Bsdiff_Peer(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("bsdiff or the converter failed");
    for (auto _ : state) {
        if (codec_test::RunProgram({"/usr/bin/bspatch", Shared().Old(), Shared().Out(),
                                    Shared().Original()},
                                   {}, {}) != 0) {
            return state.SkipWithError("bspatch failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTargetSize));
}

// Timed by the clock: the peer spends its time in another process.
BENCHMARK(BM_Bsdiff_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bsdiff_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
