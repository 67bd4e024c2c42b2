// Repair on demand: reading a 64 KiB file whose one 64 KiB MD5 piece has gone bad in the local
// copy of a streamed archive (the piece and its digest marked remote, fetched from the pristine
// copy and checked again) against reading the same file clean. The storage is the tests' fake
// streamed storage; the archive is written by tools/kvt_reference.py when the benchmark starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/io/RepairHandlers.h"
#include "archive/io/RepairTestSupport.h"
#include "base/log/Log.h"

#ifndef VASTMOOR_KVT_REFERENCE
#error "VASTMOOR_KVT_REFERENCE must name tools/kvt_reference.py"
#endif

extern "C" char** environ;

namespace {

using namespace Quillmar::Kelvat;
using System_Kelvat::test::FakeStreamedStorage;

constexpr uint32_t kPieceSize = 64u << 10;
constexpr const char* kName = "piece.bin";

char* NoHeader() {
    return nullptr;
}

// The archive and the repair log in a folder of the benchmark's own, made once.
struct Fixture {
    std::string folder;
    std::string path;
    std::vector<uint8_t> pristine;
    uint64_t piecePosition = 0;  // in the archive file
    bool ready = false;

    Fixture() {
        char pattern[] = "/tmp/vastmoor-repair-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder = pattern;
        path = folder + "/repair.kvt";
        const std::string layout = R"({"version": 3, "md5_piece": 65536, "files": [{"name": ")" +
                                   std::string(kName) +
                                   R"(", "random": 5, "size": 65536}], "listfile": false})";
        std::vector<std::string> args{
            "/usr/bin/python3", "-B",  VASTMOOR_KVT_REFERENCE, "write", "--out", path,
            "--layout",         layout};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return;
        }
        std::ifstream in(path, std::ios::binary);
        pristine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

        ZFileGetSettings().repairDisabled = 0;
        Quillmar::Log::ChannelSettings settings;
        settings.folder = folder.c_str();
        settings.noTimeStamp = 1;
        settings.sessionHeader = &NoHeader;
        settings.dayHeader = &NoHeader;
        Quillmar::Log::SetChannelSettings(kRepairLogChannel, settings);
        FakeStreamedStorage::Instance().Serve(path, pristine);

        ZFileArchiveHandle handle = 0;
        KvtBlockEntry entry{};
        if (!ZFileOpenArchive(&handle, path.c_str(), 1, 0)) return;
        ready = GetFileEntry(handle, kName, nullptr, 0, nullptr, nullptr, &entry);
        ZFileCloseArchive(handle);
        piecePosition = entry.position;
    }
    ~Fixture() {
        FakeStreamedStorage::Instance().Stop();
        Quillmar::Log::Shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

bool ReadPiece(ZFileArchiveHandle handle) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!ZFileReadWholeFile(handle, kName, &buffer, &size, 0, 0)) return false;
    benchmark::DoNotOptimize(buffer);
    ZFileFreeWholeFile(buffer);
    return size == kPieceSize;
}

// A few bytes of the piece spoiled in the local copy only.
bool Spoil(const Fixture& fixture, int fd) {
    const char junk[4] = {'b', 'a', 'd', '!'};
    return pwrite(fd, junk, sizeof junk, static_cast<off_t>(fixture.piecePosition + 1000)) == 4;
}

void Run(benchmark::State& state, bool spoiled) {
    Fixture& fixture = TheFixture();
    if (!fixture.ready) {
        state.SkipWithError("the archive could not be made");
        return;
    }
    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(&handle, fixture.path.c_str(), 1, 0)) {
        state.SkipWithError("the archive does not open");
        return;
    }
    const int fd = open(fixture.path.c_str(), O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (spoiled) {
            state.PauseTiming();
            const bool ok = Spoil(fixture, fd);
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("the piece could not be spoiled");
                break;
            }
        }
        if (!ReadPiece(handle)) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    if (fd >= 0) close(fd);
    ZFileCloseArchive(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

// Ours: the read that repairs the piece; peer: the same read of a clean piece.
void BM_RepairPiece_Ours(benchmark::State& state) {
    Run(state, true);
}
void BM_RepairPiece_Peer(benchmark::State& state) {
    Run(state, false);
}
BENCHMARK(BM_RepairPiece_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepairPiece_Peer)->Unit(benchmark::kMicrosecond);

}  // namespace
