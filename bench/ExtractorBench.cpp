// The archive extractor on 100 MiB in 1000 stored files (ten top-level folders of 100), warm
// cache: ExtractArchive of the packed tree into a fresh folder against `cp -r` of the same tree,
// and VerifyExtraction of the tree against OpenSSL's MD5 of each file read whole. Each pair runs
// on a version-1 archive (one MD5 a file) and on a version-3 one with 4096-byte MD5 pieces,
// whose pieces the reader checks as it reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/Enumerator.h"
#include "bench/BenchWorld.h"
#include "bootstrap/BootstrapperException.h"
#include "bootstrap/TestTools.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/TempFolder.h"
#include "update/Extractor.h"

namespace {

namespace Kelvat = Quillmar::Kelvat;
using Bootstrapper::ExtractionContext;
namespace Extractor = Bootstrapper::Extractor;

// Ten folders of 100 files make 1000 files, and 100 << 20 is 104857600 bytes. The World
// constructor builds the tree from these numbers, and the benchmarks check their file counts and
// report their rates against them, so one change here reaches both.
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr int64_t kTreeBytes = int64_t(100) << 20;

using Digest = std::array<unsigned char, 16>;

// Reads the whole file into the caller's buffer, then hashes it in one call. The buffer is
// resized, not replaced, so a caller that passes the same one again spares most of the
// allocations. A failed open, stat or read gives false, and then the digest must not be used.
bool Md5OfFile(const std::string& path, std::vector<unsigned char>& buffer, Digest& digest) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    if (ok) buffer.resize(size_t(info.st_size));
    size_t done = 0;
    // One read may return fewer bytes than asked, so the loop goes on from done. A return of 0
    // before the size from fstat is reached means the file got shorter, and it counts as a failure
    // instead of looping forever.
    while (ok && done < buffer.size()) {
        const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
        ok = got > 0;
        if (ok) done += size_t(got);
    }
    close(fd);
    unsigned int length = 0;
    return ok && EVP_Digest(buffer.data(), buffer.size(), digest.data(), &length, EVP_md5(),
                            nullptr) == 1;
}

// The tree (sizes adding up to exactly 100 MiB), its two archives and each file's MD5 by path;
// all removed at the end of the program.
struct World {
    tests::TempFolder folder{"extractorbench"};
    std::string tree;
    std::unordered_map<std::string, Digest> digests;
    std::string error;

    // Any failure leaves its text in error and ends the construction, which is how ReadyWorld
    // tells a usable world from a broken one.
    World() {
        if (folder.Path().empty()) {
            error = "no scratch folder";
            return;
        }
        tree = folder.Path() + "/tree";
        const int64_t base = kTreeBytes / kFiles;
        // 104857600 / 1000 is 104857 with 600 left over, so the files with index 0 to 599 get
        // 104858 bytes and the other 400 get 104857, which adds up to the exact total.
        const int64_t longer = kTreeBytes % kFiles;  // files one byte longer than base
        std::vector<unsigned char> buffer;
        for (int f = 0; f < kFolders && error.empty(); ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "/Part.%02d", f);
            const std::string part = tree + name;
            std::filesystem::create_directories(part);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const int index = f * kFilesPerFolder + i;
                std::snprintf(name, sizeof name, "/file-%03d.bin", i);
                const std::string path = part + name;
                Quillmar::Storage::Testing::Spit(
                    path, Quillmar::Storage::Testing::Pattern(
                              size_t(base + (index < longer ? 1 : 0)), uint32_t(index + 7)));
                // The digest is taken from the file as read back, so a file that cannot be read
                // shows up here. The key is the path spelled as tree + folder + file;
                // BM_Verify100MiB_Peer looks up the paths it gets by iterating over the same tree
                // string, so both spellings must stay equal.
                if (!Md5OfFile(path, buffer, digests[path])) {
                    error = "could not write the tree";
                    // This leaves only the inner loop; the outer one stops because its condition
                    // tests error.
                    break;
                }
            }
        }
        if (!error.empty()) return;
        // The order matters: entry 0 goes with version 1 and entry 1 with version 3. The first
        // names no version and so relies on the packer's default.
        const std::vector<std::vector<std::string>> packs = {
            {"--codecs", "stored"},
            {"--version", "3", "--piece-size", "4096", "--codecs", "stored"}};
        for (int version : {1, 3}) {
            std::vector<std::string> argv = {VASTMOOR_KVTPACK_PATH, "pack", Archive(version), tree};
            const auto& options = packs[version == 1 ? 0 : 1];
            argv.insert(argv.end(), options.begin(), options.end());
            if (Bootstrapper::tests::RunTool(argv, "/dev/null") != 0) {
                error = "the packer failed";
                return;
            }
        }
    }

    // Archive(3) gives "<folder>/tree-v3.kvt". The constructor packs to this name and the
    // benchmarks open it with their argument, so an argument other than 1 or 3 names an archive
    // that was not packed.
    std::string Archive(int64_t version) const {
        return folder.Path() + "/tree-v" + std::to_string(version) + ".kvt";
    }
};

using bench::EndRun;

// Call it after the timing loop, when the iteration count is final.
void CountBytes(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kTreeBytes);
}

// What the update handler does with a downloaded archive, short of the download: open, extract
// into the folder, close.
bool ExtractInto(const std::string& archive, const std::string& directory, std::string& failure) {
    Kelvat::ZFileArchiveHandle handle = 0;
    if (!Kelvat::ZFileOpenArchive(&handle, archive.c_str(), 0, 0)) {
        failure = "the archive did not open";
        return false;
    }
    ExtractionContext context;
    context.extractionDirectory = directory;
    context.archive = handle;
    bool ok = false;
    // The exception becomes a failure text here, so that control still reaches the close below and
    // the caller can end the run in the usual way.
    try {
        Extractor::ExtractArchive(context, "");
        // An extraction that left files out would look fast, so anything but 1000 files is a
        // failure.
        ok = context.fileCount == kFiles;
        if (!ok) failure = "the extraction wrote " + std::to_string(context.fileCount) + " files";
    } catch (const Bootstrapper::BootstrapperException& e) {
        failure = "the extraction failed with " + std::to_string(e.Code());
    }
    Kelvat::ZFileCloseArchive(context.archive);
    return ok;
}

void BM_Extract100MiB_Ours(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    const std::string archive = world->Archive(state.range(0));
    // Numbers the output folders (out-0, out-1 and so on), so that each iteration extracts into an
    // empty one.
    int64_t run = 0;
    // Stays at -1 when the growth cannot be measured, and then no memory counters are reported.
    double growth = -1;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = world->folder.Path() + "/out-" + std::to_string(run++);
        std::filesystem::create_directory(out);
        std::string failure;
        // Made last before the clock resumes, because its constructor starts the peak over: what
        // was allocated earlier does not count as growth.
        const bench::ResidentGrowth resident;
        state.ResumeTiming();
        const bool ok = ExtractInto(archive, out, failure);
        state.PauseTiming();
        // Keeps the largest growth over all iterations, and reads it before EndRun does its own
        // work.
        growth = std::max(growth, resident.MiB());
        // Removes the 100 MiB just written while the clock is stopped; otherwise the disk would
        // fill up and the deletion would be timed.
        if (!EndRun(state, out, ok, failure)) return;
        state.ResumeTiming();
    }
    CountBytes(state);
    // Entries are read whole: the bound is the largest one and 32 MiB.
    if (growth >= 0) {
        state.counters["peak_growth_MiB"] = growth;
        // 104858 bytes are about 0.1 MiB, so the bound shows as about 32.1. It is only reported
        // beside the growth; exceeding it does not fail the run.
        state.counters["bound_MiB"] = double(kTreeBytes / kFiles + 1) / double(1 << 20) + 32;
    }
}
// Wall time is used on both sides because cp works in a child process, whose CPU time would not be
// counted for this one.
BENCHMARK(BM_Extract100MiB_Ours)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Extract100MiB_Peer(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Only the name is chosen here and the folder is not created: cp -r onto an existing
        // folder would put the tree inside it instead of making the copy under that name. Starting
        // the cp process is part of the measured time.
        const std::string out = world->folder.Path() + "/copy-" + std::to_string(run++);
        state.ResumeTiming();
        const bool ok =
            Bootstrapper::tests::RunTool({"/usr/bin/cp", "-r", world->tree, out}) == 0;
        state.PauseTiming();
        if (!EndRun(state, out, ok, "cp -r failed")) return;
        state.ResumeTiming();
    }
    CountBytes(state);
}
// The argument only pairs the copy with each archive form; the copy is the same.
BENCHMARK(BM_Extract100MiB_Peer)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The tree as extracted is the packed tree itself, so both sides read the same files.
void BM_Verify100MiB_Ours(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    const std::string archive = world->Archive(state.range(0));
    for (auto _ : state) {
        // Nothing is paused in this loop, so opening, probing and closing the archive are timed
        // along with the check.
        Kelvat::ZFileArchiveHandle handle = 0;
        if (!Kelvat::ZFileOpenArchive(&handle, archive.c_str(), 0, 0)) {
            state.SkipWithError("the archive did not open");
            return;
        }
        ExtractionContext context;
        context.extractionDirectory = world->tree;
        context.archive = handle;
        Kelvat::Enumerator* enumerator = nullptr;
        // The probe supplies the enumerator that the check goes through, so it has to come first,
        // and a failed probe skips the check. Both closes run in either case, the enumerator
        // before its archive.
        const bool ok = Extractor::ProbeArchive(context, "", &enumerator) &&
                        Extractor::VerifyExtraction(context, enumerator);
        Kelvat::ZFileCloseArchiveEnumerator(enumerator);
        Kelvat::ZFileCloseArchive(context.archive);
        if (!ok) {
            state.SkipWithError("the tree did not verify");
            return;
        }
    }
    CountBytes(state);
}
BENCHMARK(BM_Verify100MiB_Ours)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Verify100MiB_Peer(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    std::vector<unsigned char> buffer;
    for (auto _ : state) {
        int matched = 0;
        bool ok = true;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(world->tree)) {
            // The recursive walk also yields the ten Part folders, which have no digest.
            if (!entry.is_regular_file()) continue;
            const std::string path = entry.path().string();
            Digest digest;
            const auto expected = world->digests.find(path);
            // The order of the tests matters: the lookup result is compared with end() before it
            // is dereferenced, and the digest is compared only after the file was read in full.
            ok = Md5OfFile(path, buffer, digest) && expected != world->digests.end() &&
                 expected->second == digest;
            if (!ok) break;
            ++matched;
        }
        // The count catches missing files, which the loop alone would not notice: an empty tree
        // would leave ok true.
        if (!ok || matched != kFiles) {
            state.SkipWithError("the tree did not match its digests");
            return;
        }
    }
    CountBytes(state);
}
// The argument is not read; it only gives each archive form of the other side a row to compare
// with.
BENCHMARK(BM_Verify100MiB_Peer)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
