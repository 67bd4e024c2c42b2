// Streaming end to end, on one download-server nginx on loopback started here: a 64 MiB file of
// the manifest read ahead in 16 KiB ranges through RequestStreamedRange, each run in a fresh
// data folder so every range is really downloaded, against one reused libcurl easy handle
// fetching the same ranges on its kept-alive connection and pwrite-ing them to a fresh file.
// Also the whole file in one aligned FetchData of a storage unit with a fresh partial file,
// against one curl_easy_perform writing it to a fresh file. And the resident memory the process
// gains while the same 16 KiB loop streams a 1 GiB file, against its 16 MiB bound.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file/File.h"
#include "base/file/Inode.h"
#include "streaming/Manifest.h"
#include "streaming/StreamingControl.h"
#include "streaming/storage/HttpSource.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/StorageTestSupport.h"
#include "streaming/storage/StorageUnit.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace {

namespace File = Quillmar::File;
namespace Storage = Quillmar::Storage;
namespace Streaming = Quillmar::Streaming;

constexpr int64_t kFileSize = int64_t(64) << 20;
constexpr int64_t kRangeSize = 16384;
constexpr int64_t kRanges = kFileSize / kRangeSize;

// A served file "data" of a generated pattern, nginx serving it and a manifest naming it; all
// removed at the end of the world's scope. The file is kept in memory when checks need it, else
// written from a repeated 1 MiB piece.
struct World {
    tests::TempFolder folder;
    std::unique_ptr<tests::Peer> peer;
    std::string source;
    std::string manifest;
    std::string error;

    World(const char* prefix, int64_t size, bool keepSource, uint64_t freeSpaceNeeded = 0)
        : folder(prefix) {
        if (folder.Path().empty()) {
            error = "no scratch folder";
            return;
        }
        struct statvfs space {};
        if (freeSpaceNeeded > 0 &&
            (statvfs(folder.Path().c_str(), &space) != 0 ||
             uint64_t(space.f_bavail) * space.f_frsize < freeSpaceNeeded)) {
            error = "under " + std::to_string(freeSpaceNeeded >> 20) +
                    " MiB free for the served file and its partial file";
            return;
        }
        std::filesystem::create_directory(Served());
        if (keepSource) source = Storage::Testing::Pattern(size_t(size), 3);
        if (!WriteServed(Served() + "/data", size)) {
            error = "could not write the served file";
            return;
        }
        // Our own prefix keeps nginx's access log out of its standard output, which would
        // fill the pipe with thousands of lines per run.
        peer = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", Served(),
            "--prefix", folder.Path() + "/nginx"});
        if (!peer->Ready()) {
            error = "the download server did not start";
            return;
        }
        manifest = folder.Path() + "/manifest.txt";
        std::ofstream(manifest, std::ios::binary | std::ios::trunc)
            << "server=web\nlocation=" << Url("") << "\nmaxretry=1\nfile=data\nname=data\nsize="
            << size << "\nvalidserver=web\n";
    }

    std::string Served() const { return folder.Path() + "/served"; }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(peer->Port()) + "/" + name;
    }

private:
    bool WriteServed(const std::string& path, int64_t size) const {
        const std::string piece =
            source.empty() ? Storage::Testing::Pattern(size_t(1) << 20, 5) : std::string();
        const std::string& bytes = source.empty() ? piece : source;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = true;
        for (int64_t at = 0; ok && at < size; at += int64_t(bytes.size())) {
            const size_t count = size_t(std::min<int64_t>(int64_t(bytes.size()), size - at));
            ok = pwrite(fd, bytes.data(), count, at) == ssize_t(count);
        }
        return close(fd) == 0 && ok;
    }
};

// The world, or null with the reason on the state when it could not be made.
const World* ReadyWorld(benchmark::State& state) {
    static const World world("streamingbench", kFileSize, true);
    if (world.error.empty()) return &world;
    state.SkipWithError(world.error.c_str());
    return nullptr;
}

// Removes what the run wrote; false, with the failure on the state, when the run failed.
bool EndRun(benchmark::State& state, const std::string& written, bool ok, const char* failure) {
    std::error_code ignored;
    std::filesystem::remove_all(written, ignored);
    if (!ok) state.SkipWithError(failure);
    return ok;
}

void CountRanges(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()) * kRanges, benchmark::Counter::kIsRate);
}

// Starts streaming on the manifest with the data folder and opens the manifest's file "data";
// null, with the failure on the state and streaming stopped, when either fails.
File::StreamRecord* OpenStreamed(benchmark::State& state, const std::string& manifest,
                                 const std::string& local) {
    if (!Streaming::InitializeStreaming(manifest.c_str(), local.c_str())) {
        state.SkipWithError("streaming did not start");
        return nullptr;
    }
    File::StreamRecord* record = nullptr;
    if (!File::Open((local + "/data").c_str(), File::kOpenRead, &record)) {
        Streaming::ShutdownStreaming();
        state.SkipWithError("the streamed file did not open");
        return nullptr;
    }
    return record;
}

// The update handler's loop: each 16 KiB range requested ahead of reading it, in order, with
// the end of each range handed to after; false at the first range not fetched.
template <typename After>
bool RequestRanges(File::StreamRecord* record, int64_t size, After after) {
    for (int64_t first = 0; first < size; first += kRangeSize) {
        int32_t status = -1;
        if (!Streaming::RequestStreamedRange(record, first, kRangeSize, &status, 0) ||
            status != 0) {
            return false;
        }
        after(first + kRangeSize);
    }
    return true;
}

void BM_Stream16KRanges_Ours(benchmark::State& state) {
    const World* ready = ReadyWorld(state);
    if (ready == nullptr) return;
    const World& world = *ready;
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string local = world.folder.Path() + "/local-" + std::to_string(run++);
        std::filesystem::create_directory(local);
        File::StreamRecord* record = OpenStreamed(state, world.manifest, local);
        if (record == nullptr) return;
        state.ResumeTiming();
        const bool ok = RequestRanges(record, kFileSize, [](int64_t) {});
        state.PauseTiming();
        File::Close(record);
        Streaming::ShutdownStreaming();
        if (!EndRun(state, local, ok, "a range was not fetched")) return;
        state.ResumeTiming();
    }
    CountRanges(state);
}
BENCHMARK(BM_Stream16KRanges_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the body of the current range goes in the file.
struct Sink {
    int fd = -1;
    int64_t at = 0;
    bool failed = false;
};

size_t WriteAt(char* data, size_t size, size_t count, void* context) {
    Sink& sink = *static_cast<Sink*>(context);
    const size_t bytes = size * count;
    if (pwrite(sink.fd, data, bytes, sink.at) != ssize_t(bytes)) {
        sink.failed = true;
        return 0;
    }
    sink.at += int64_t(bytes);
    return bytes;
}

void BM_Stream16KRanges_Peer(benchmark::State& state) {
    const World* ready = ReadyWorld(state);
    if (ready == nullptr) return;
    const World& world = *ready;
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        state.SkipWithError("no easy handle");
        return;
    }
    Sink sink;
    const std::string url = world.Url("data");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteAt);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    const std::string path = world.folder.Path() + "/peer-data";
    char range[64];
    for (auto _ : state) {
        state.PauseTiming();
        sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        state.ResumeTiming();
        bool ok = sink.fd >= 0;
        for (int64_t first = 0; ok && first < kFileSize; first += kRangeSize) {
            std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(first),
                          static_cast<long long>(first + kRangeSize - 1));
            curl_easy_setopt(handle, CURLOPT_RANGE, range);
            sink.at = first;
            ok = curl_easy_perform(handle) == CURLE_OK && !sink.failed &&
                 sink.at == first + kRangeSize;
        }
        state.PauseTiming();
        if (sink.fd >= 0) close(sink.fd);
        if (!EndRun(state, path, ok, "a range was not fetched")) break;
        state.ResumeTiming();
    }
    curl_easy_cleanup(handle);
    CountRanges(state);
}
BENCHMARK(BM_Stream16KRanges_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FetchWhole_Ours(benchmark::State& state) {
    const World* ready = ReadyWorld(state);
    if (ready == nullptr) return;
    const World& world = *ready;
    std::vector<char> buffer(kFileSize);
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string local = world.folder.Path() + "/unit-" + std::to_string(run++);
        std::filesystem::create_directory(local);
        const std::string path = local + "/data";
        if (!Streaming::ManifestInfo::Instance()->Load(world.manifest.c_str(), local.c_str()) ||
            !Storage::InitializeStorage()) {
            Streaming::ManifestInfo::Free();
            state.SkipWithError("the manifest or storage did not start");
            return;
        }
        bool ok = false;
        {
            const int32_t identity = Quillmar::Inode::GetInode(path);
            Storage::StorageUnitRef unit(identity, false);
            auto file = unit ? Storage::OpenPartialFile(File::GetStackBelowStreaming(),
                                                        path.c_str(), kFileSize, 0)
                             : nullptr;
            if (file) {
                unit->SetSources(kFileSize, std::move(file),
                                 std::make_unique<Storage::HttpSource>(identity, kFileSize));
                state.ResumeTiming();
                int64_t amount = kFileSize;
                ok = unit->FetchData(0, &amount, buffer.data()) && amount == kFileSize;
                state.PauseTiming();
                // A fetch that gave back other bytes does not count.
                ok = ok && std::memcmp(buffer.data(), world.source.data(), buffer.size()) == 0;
            }
        }
        Storage::ShutdownStorage();
        Streaming::ManifestInfo::Free();
        if (!EndRun(state, local, ok, "the whole file was not fetched")) return;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_FetchWhole_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FetchWhole_Peer(benchmark::State& state) {
    const World* ready = ReadyWorld(state);
    if (ready == nullptr) return;
    const World& world = *ready;
    const std::string url = world.Url("data");
    const std::string path = world.folder.Path() + "/peer-whole";
    for (auto _ : state) {
        state.PauseTiming();
        Sink sink;
        sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CURL* handle = curl_easy_init();
        state.ResumeTiming();
        bool ok = false;
        if (handle != nullptr && sink.fd >= 0) {
            curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXY, "");
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteAt);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
            ok = curl_easy_perform(handle) == CURLE_OK && !sink.failed && sink.at == kFileSize;
        }
        state.PauseTiming();
        if (handle != nullptr) curl_easy_cleanup(handle);
        if (sink.fd >= 0) close(sink.fd);
        if (!EndRun(state, path, ok, "the whole file was not fetched")) return;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_FetchWhole_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

// Memory while streaming 1 GiB: the 16 KiB loop above over a generated file, with the resident
// set read from /proc/self/status before streaming starts, after the first 64 MiB, at the end
// and after shutdown, and its peak over the loop. The pair below reads in MiB rather than time:
// ours is the peak growth, the "peer" the 16 MiB bound, so the ratio line is the bound over the
// growth and 1.00x or more keeps within it.
constexpr int64_t kBigFileSize = int64_t(1) << 30;
constexpr int64_t kBigEarlyMark = int64_t(64) << 20;
constexpr double kGrowthBoundMiB = 16;
// The served file, the partial file and room to spare.
constexpr uint64_t kBigFreeSpaceNeeded = uint64_t(3) << 30;

struct ResidentMemory {
    int64_t current = -1;  // VmRSS, bytes
    int64_t peak = -1;     // VmHWM, bytes
};

ResidentMemory ReadResidentMemory() {
    ResidentMemory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %lld kB", &kib) == 1) memory.current = kib * 1024;
        if (std::sscanf(line.c_str(), "VmHWM: %lld kB", &kib) == 1) memory.peak = kib * 1024;
    }
    return memory;
}

// Starts the peak over from the present resident set; false where the kernel does not allow it.
bool ResetResidentPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return bool(refs);
}

double MiB(int64_t bytes) {
    return double(bytes) / double(1 << 20);
}

void BM_StreamGrowth1GiB_Ours(benchmark::State& state) {
    const World world("streamingbench-gib", kBigFileSize, false, kBigFreeSpaceNeeded);
    if (!world.error.empty()) {
        state.SkipWithError(world.error.c_str());
        return;
    }
    const std::string local = world.folder.Path() + "/local";
    for (auto _ : state) {
        std::filesystem::create_directory(local);
        const bool peakReset = ResetResidentPeak();
        const ResidentMemory before = ReadResidentMemory();
        File::StreamRecord* record = OpenStreamed(state, world.manifest, local);
        if (record == nullptr) return;
        ResidentMemory early;
        // Without a resettable peak, the largest of the samples taken every 4 MiB stands in.
        int64_t sampledPeak = before.current;
        const auto started = std::chrono::steady_clock::now();
        const bool ok = RequestRanges(record, kBigFileSize, [&](int64_t done) {
            if (done % (int64_t(4) << 20) != 0) return;
            const ResidentMemory now = ReadResidentMemory();
            sampledPeak = std::max(sampledPeak, now.current);
            if (done == kBigEarlyMark) early = now;
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const ResidentMemory end = ReadResidentMemory();
        File::Close(record);
        Streaming::ShutdownStreaming();
        const ResidentMemory after = ReadResidentMemory();
        if (!EndRun(state, local, ok, "a range was not fetched")) return;

        const int64_t peak = peakReset ? std::max(end.peak, after.peak) : sampledPeak;
        const double peakGrowth = MiB(peak - before.current);
        state.counters["peak_growth_MiB"] = peakGrowth;
        state.counters["growth_at_64MiB_MiB"] = MiB(early.current - before.current);
        state.counters["growth_at_end_MiB"] = MiB(end.current - before.current);
        state.counters["left_after_shutdown_MiB"] = MiB(after.current - before.current);
        state.counters["bound_MiB"] = kGrowthBoundMiB;
        state.counters["stream_MiB/s"] = seconds > 0 ? MiB(kBigFileSize) / seconds : 0;
        // A growth of less than a page still makes a ratio.
        state.SetIterationTime(std::max(peakGrowth, 1.0 / 256) / 1000);
    }
}
BENCHMARK(BM_StreamGrowth1GiB_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The bound, in the same unit as ours: 1 ms stands for 1 MiB.
void BM_StreamGrowth1GiB_Peer(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(kGrowthBoundMiB / 1000);
    state.counters["bound_MiB"] = kGrowthBoundMiB;
}
BENCHMARK(BM_StreamGrowth1GiB_Peer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
