// Streaming end to end, on one download-server nginx on loopback started here: a 64 MiB file of
// the manifest read ahead in 16 KiB ranges through RequestStreamedRange, each run in a fresh
// data folder so every range is really downloaded, against one reused libcurl easy handle
// fetching the same ranges on its kept-alive connection and pwrite-ing them to a fresh file.
// Also the whole file in one aligned FetchData of a storage unit with a fresh partial file,
// against one curl_easy_perform writing it to a fresh file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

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

// The served file and a manifest naming it, made on first use; nginx stopped at exit.
struct World {
    tests::TempFolder folder{"streamingbench"};
    std::unique_ptr<tests::Peer> peer;
    std::string source = Storage::Testing::Pattern(size_t(kFileSize), 3);
    std::string manifest;
    std::string error;

    World() {
        std::error_code ignored;
        if (folder.Path().empty()) {
            error = "no scratch folder";
            return;
        }
        std::filesystem::create_directory(Served());
        Storage::Testing::Spit(Served() + "/data", source);
        if (std::filesystem::file_size(Served() + "/data", ignored) != source.size()) {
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
            << kFileSize << "\nvalidserver=web\n";
    }

    std::string Served() const { return folder.Path() + "/served"; }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(peer->Port()) + "/" + name;
    }
};

// The world, or null with the reason on the state when it could not be made.
const World* ReadyWorld(benchmark::State& state) {
    static const World world;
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

void BM_Stream16KRanges_Ours(benchmark::State& state) {
    const World* ready = ReadyWorld(state);
    if (ready == nullptr) return;
    const World& world = *ready;
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string local = world.folder.Path() + "/local-" + std::to_string(run++);
        std::filesystem::create_directory(local);
        if (!Streaming::InitializeStreaming(world.manifest.c_str(), local.c_str())) {
            state.SkipWithError("streaming did not start");
            return;
        }
        File::StreamRecord* record = nullptr;
        if (!File::Open((local + "/data").c_str(), File::kOpenRead, &record)) {
            Streaming::ShutdownStreaming();
            state.SkipWithError("the streamed file did not open");
            return;
        }
        state.ResumeTiming();
        bool ok = true;
        for (int64_t first = 0; ok && first < kFileSize; first += kRangeSize) {
            int32_t status = -1;
            ok = Streaming::RequestStreamedRange(record, first, kRangeSize, &status, 0) &&
                 status == 0;
        }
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

}  // namespace
