// The update handler's download: DownloadAndExtract of a signed 64 MiB package (one stored
// file) from a download-server nginx on loopback started here, through an http manifest, in
// 16 KiB ranges, then its signature check and extraction; each run in a fresh folder so every
// range is really fetched. Against one libcurl easy handle fetching the package whole to a
// file. What the download's end costs on its own (open, signature, extraction of the package
// already on disk) is measured apart, so the loop's share is the difference; and the loop
// alone through the streaming calls the handler makes, with 16 KiB and larger steps.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/Signature.h"
#include "bench/BenchWorld.h"
#include "bootstrap/BootstrapperException.h"
#include "bootstrap/Locator.h"
#include "base/file/File.h"
#include "bootstrap/TestTools.h"
#include "streaming/StreamingControl.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"
#include "update/AgentManagerTestSupport.h"
#include "update/Extractor.h"
#include "update/UpdateHandler.h"

namespace {

namespace Kelvat = Quillmar::Kelvat;
namespace fs = std::filesystem;

constexpr int64_t kPayloadSize = int64_t(64) << 20;
constexpr char kPayloadName[] = "payload.bin";

// The bench's key pair, the package signed with it, nginx serving it and the manifest naming
// it; all removed at the end of the program.
struct World {
    tests::TempFolder folder{"updatedownloadbench"};
    std::unique_ptr<tests::Peer> peer;
    std::array<uint8_t, 32> publicKey{};
    std::string package;  // the served package file
    int64_t packageSize = 0;
    std::string manifestUrl;
    std::string error;

    World() {
        if (folder.Path().empty()) {
            error = "no scratch folder";
            return;
        }
        const std::string key = folder.Path() + "/key.pem";
        if (Bootstrapper::tests::RunTool({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519",
                                          "-out", key}) != 0 ||
            !Kelvat::ReadSignaturePublicKey(key.c_str(), publicKey.data())) {
            error = "no key pair";
            return;
        }
        const std::string content = folder.Path() + "/content";
        const std::string served = folder.Path() + "/served";
        fs::create_directories(content);
        fs::create_directories(served + "/files");
        fs::create_directories(served + "/manifests");
        Quillmar::Storage::Testing::Spit(content + "/" + kPayloadName,
                                         Quillmar::Storage::Testing::Pattern(kPayloadSize, 11));
        package = served + "/files/package.kvt";
        if (Bootstrapper::tests::RunTool({VASTMOOR_KVTPACK_PATH, "pack", package, content,
                                          "--version", "3", "--piece-size", "4096", "--codecs",
                                          "stored", "--key", key},
                                         "/dev/null") != 0) {
            error = "the packer failed";
            return;
        }
        std::error_code failed;
        packageSize = int64_t(fs::file_size(package, failed));
        if (failed) {
            error = "no package";
            return;
        }
        // Our own prefix keeps nginx's access log out of its standard output.
        peer = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", served,
            "--prefix", folder.Path() + "/nginx"});
        if (!peer->Ready()) {
            error = "the download server did not start";
            return;
        }
        Quillmar::Storage::Testing::Spit(
            served + "/manifests/package.mfil",
            "version=2\nserver=local\nlocation=" + Url("files/") +
                "\nfile=SetupWin.kvt\nname=package.kvt\nsize=" + std::to_string(packageSize) +
                "\nfileversion=1300\nvalidserver=local\n");
        manifestUrl = Url("manifests/package.mfil");
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(peer->Port()) + "/" + path;
    }
};

// True when the folder holds the extracted payload whole and nothing else of the download; the
// folder is removed either way.
bool CheckAndRemove(const std::string& folder, bool packageMayStay) {
    std::error_code failed;
    const uint64_t size = fs::file_size(folder + "/" + kPayloadName, failed);
    const bool ok = !failed && size == uint64_t(kPayloadSize) &&
                    (packageMayStay || !fs::exists(folder + "/SetupWin.kvt"));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return ok;
}

void CountBytes(benchmark::State& state, int64_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_UpdateDownload64MiB_Ours(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    Bootstrapper::test::FakeController controller;
    Bootstrapper::LocatorEnvironment environment;
    environment.executablePath = world->folder.Path() + "/bin/Vastmoor Setup.exe";
    environment.commonDataFolder = world->folder.Path() + "/data";
    auto locator = std::make_shared<Bootstrapper::Locator>(std::move(environment));
    Bootstrapper::UpdateHandler::Settings settings;
    settings.releaseKey = world->publicKey;
    settings.verifiedRecordPath = world->folder.Path() + "/verified-programs";
    settings.programCode = "QVSR";
    Bootstrapper::UpdateHandler handler(&controller, locator, {}, std::move(settings));
    // A build given settles the versions without asking a patch service.
    handler.FetchRemoteVersions(world->manifestUrl, 1);
    int64_t run = 0;
    double growth = -1;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = world->folder.Path() + "/agent-" + std::to_string(run++);
        std::string failure = "the download did not finish";
        const bench::ResidentGrowth resident;
        state.ResumeTiming();
        bool ok = false;
        try {
            ok = handler.DownloadAndExtract(world->manifestUrl, folder, folder + "/SetupWin.kvt",
                                            folder, Bootstrapper::kDownloadModeAgent, false);
        } catch (const Bootstrapper::BootstrapperException& e) {
            failure = "the download failed with " + std::to_string(e.Code());
        }
        state.PauseTiming();
        growth = std::max(growth, resident.MiB());
        if (ok && !CheckAndRemove(folder, false)) {
            ok = false;
            failure = "the payload was not extracted whole, or the package stayed";
        }
        if (!ok) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.ResumeTiming();
    }
    CountBytes(state, world->packageSize);
    // The entry is read whole: the bound is its size and 32 MiB.
    if (growth >= 0) {
        state.counters["peak_growth_MiB"] = growth;
        state.counters["bound_MiB"] = double(kPayloadSize >> 20) + 32;
    }
}
BENCHMARK(BM_UpdateDownload64MiB_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t WriteToFile(char* data, size_t size, size_t count, void* context) {
    const int fd = *static_cast<int*>(context);
    const size_t bytes = size * count;
    return write(fd, data, bytes) == ssize_t(bytes) ? bytes : 0;
}

void BM_UpdateDownload64MiB_Peer(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    const std::string url = world->Url("files/package.kvt");
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = world->folder.Path() + "/peer-" + std::to_string(run++);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        state.ResumeTiming();
        CURL* handle = curl_easy_init();
        bool ok = false;
        if (handle != nullptr && fd >= 0) {
            curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXY, "");
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteToFile);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fd);
            ok = curl_easy_perform(handle) == CURLE_OK;
        }
        if (handle != nullptr) curl_easy_cleanup(handle);
        state.PauseTiming();
        if (fd >= 0) close(fd);
        std::error_code failed;
        ok = ok && int64_t(fs::file_size(path, failed)) == world->packageSize && !failed;
        fs::remove(path, failed);
        if (!ok) {
            state.SkipWithError("the package was not fetched whole");
            return;
        }
        state.ResumeTiming();
    }
    CountBytes(state, world->packageSize);
}
BENCHMARK(BM_UpdateDownload64MiB_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The steps after the download loop, on the served package itself: open it, check its
// signature, extract it into a fresh folder.
void BM_UpdatePackageVerifyAndExtract64MiB(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = world->folder.Path() + "/local-" + std::to_string(run++);
        fs::create_directories(folder);
        std::string failure;
        state.ResumeTiming();
        Bootstrapper::ExtractionContext context;
        context.extractionDirectory = folder;
        if (!Kelvat::ZFileOpenArchive(&context.archive, world->package.c_str(), 0, 0)) {
            failure = "the package did not open";
        } else if (!Kelvat::VerifyArchiveSignature(context.archive, world->publicKey.data())) {
            failure = "the signature did not verify";
        } else {
            try {
                Bootstrapper::Extractor::ExtractArchive(context, "");
            } catch (const Bootstrapper::BootstrapperException& e) {
                failure = "the extraction failed with " + std::to_string(e.Code());
            }
        }
        if (context.archive != 0) Kelvat::ZFileCloseArchive(context.archive);
        state.PauseTiming();
        if (failure.empty() && !CheckAndRemove(folder, true)) {
            failure = "the payload was not extracted whole";
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.ResumeTiming();
    }
    CountBytes(state, world->packageSize);
}
BENCHMARK(BM_UpdatePackageVerifyAndExtract64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The download loop alone, each step requested in order as the handler does, in a fresh
// folder each run; the argument is the step. The handler's step is 16 KiB; the larger ones say
// what a larger step would buy.
void BM_UpdatePackageRanges(benchmark::State& state) {
    const World* world = bench::ReadyWorld<World>(state);
    if (world == nullptr) return;
    namespace File = Quillmar::File;
    namespace Streaming = Quillmar::Streaming;
    const int64_t step = state.range(0);
    int64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = world->folder.Path() + "/ranges-" + std::to_string(run++);
        fs::create_directories(folder);
        state.ResumeTiming();
        bool ok = Streaming::InitializeStreaming(world->manifestUrl.c_str(), folder.c_str());
        File::StreamRecord* record = nullptr;
        ok = ok && File::Open((folder + "/SetupWin.kvt").c_str(), File::kOpenRead, &record);
        for (int64_t offset = 0; ok && offset < world->packageSize; offset += step) {
            const int64_t size = std::min(step, world->packageSize - offset);
            int32_t status = -1;
            ok = Streaming::RequestStreamedRange(record, offset, size, &status, 0) && status == 0;
        }
        if (record != nullptr) File::Close(record);
        Streaming::ShutdownStreaming();
        state.PauseTiming();
        if (!bench::EndRun(state, folder, ok, "a range was not fetched")) return;
        state.ResumeTiming();
    }
    CountBytes(state, world->packageSize);
    state.counters["requests/s"] = benchmark::Counter(
        double(state.iterations()) * double((world->packageSize + step - 1) / step),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdatePackageRanges)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
