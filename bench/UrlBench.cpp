// The URL layer against libcurl's own easy interface, on one download-server nginx on loopback
// started here: 4096 sequential 16 KiB ranges of a 64 MiB file (the peer is one reused easy
// handle, so one kept-alive connection; ours must keep its connection through the share to come
// near it), and one whole 64 MiB GET. Both sides only count the bytes. Also reported, as manual
// times: how long a cancel takes to end a request on a silent server, and how long a server-list
// download takes from its start to the first byte of the second server when the first is silent.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "streaming/url/DownloadCallback.h"
#include "streaming/url/HttpRequest.h"
#include "streaming/url/ServerList.h"
#include "tests/support/Peer.h"

namespace {

namespace URL = Quillmar::URL;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = int64_t(64) << 20;
constexpr int64_t kRangeSize = 16384;
constexpr int64_t kRanges = 4096;
static_assert(kRanges * kRangeSize == kFileSize);

// A 64 MiB file served by nginx on three addresses of one port: 127.0.0.1 and 127.0.0.3 serve
// it, 127.0.0.2 stays silent. Made on first use, stopped and removed at exit.
struct World {
    std::filesystem::path folder;
    std::unique_ptr<tests::Peer> peer;
    std::string error;

    World() {
        if (!URL::InitializeHttp()) {
            error = "libcurl could not be initialised";
            return;
        }
        char pattern[] = "/tmp/urlbench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no scratch folder";
            return;
        }
        folder = pattern;
        std::filesystem::create_directory(folder / "tree");
        {
            std::vector<char> piece(1 << 20);
            std::ofstream out(folder / "tree" / "data", std::ios::binary);
            for (int64_t at = 0; at < kFileSize; at += int64_t(piece.size())) {
                for (size_t i = 0; i < piece.size(); ++i) piece[i] = char((at + int64_t(i)) * 31);
                out.write(piece.data(), std::streamsize(piece.size()));
            }
            if (!out) {
                error = "could not write the served file";
                return;
            }
        }
        // Our own prefix: nginx then leaves its access log there instead of copying it to
        // standard output, where tens of thousands of lines would fill the pipe on stop.
        peer = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", tests::SandboxPath("download_server.py"), "--root",
            (folder / "tree").string(), "--prefix", (folder / "nginx").string(), "--server",
            "127.0.0.1=files", "--server", "127.0.0.2=silent", "--server", "127.0.0.3=files"});
        if (!peer->Ready()) error = "the download server did not start";
    }
    ~World() {
        peer.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    std::string Url(const char* address, const char* path = "/data") const {
        return "http://" + std::string(address) + ":" + std::to_string(peer->Port()) + path;
    }
};

World& TheWorld() {
    static World world;
    return world;
}

bool Ready(benchmark::State& state) {
    if (TheWorld().error.empty()) return true;
    state.SkipWithError(TheWorld().error.c_str());
    return false;
}

// Counts the body and lets StartHttpRequest wait for the end; reused request after request.
class CountingCallback : public URL::DownloadCallback {
public:
    void Prepare(URL::DownloadRange range) {
        range_ = range;
        bytes_ = 0;
        firstByte_.reset();
        std::lock_guard hold(lock_);
        done_ = false;
    }
    void SetSynchronous(bool synchronous) { synchronous_ = synchronous; }
    void Cancel() { cancelled_.store(true); }
    void ClearCancel() { cancelled_.store(false); }

    // For an asynchronous request: true once OnComplete came, waiting at most timeout.
    bool WaitDone(std::chrono::milliseconds timeout) {
        std::unique_lock hold(lock_);
        return ended_.wait_for(hold, timeout, [this] { return done_; });
    }

    URL::DownloadRange GetRange() override { return range_; }
    bool IsSynchronous() override { return synchronous_; }
    bool IsCancelled() override { return cancelled_.load(); }
    void WaitForCompletion() override {
        std::unique_lock hold(lock_);
        ended_.wait(hold, [this] { return done_; });
    }
    bool OnData(const uint8_t*, uint32_t size) override {
        if (!firstByte_) firstByte_ = Clock::now();
        bytes_ += size;
        return true;
    }
    void OnComplete(URL::DownloadResult result) override {
        std::lock_guard hold(lock_);
        result_ = result;
        done_ = true;
        ended_.notify_all();
    }

    // Read once the request has ended.
    int64_t Bytes() const { return bytes_; }
    URL::DownloadResult Result() const { return result_; }
    std::optional<Clock::time_point> FirstByte() const { return firstByte_; }

private:
    URL::DownloadRange range_;
    bool synchronous_ = true;
    std::atomic<bool> cancelled_{false};
    int64_t bytes_ = 0;
    std::optional<Clock::time_point> firstByte_;
    URL::DownloadResult result_ = URL::kDownloadSuccess;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
};

// One request through the URL layer; false (with the reason on the state) when it did not give
// the bytes expected.
bool FetchOurs(benchmark::State& state, const std::string& url, CountingCallback& callback,
               URL::DownloadRange range, int64_t expected) {
    callback.Prepare(range);
    if (!URL::StartHttpRequest(url.c_str(), &callback)) {
        state.SkipWithError("StartHttpRequest refused the request");
        return false;
    }
    if (callback.Result() != URL::kDownloadSuccess || callback.Bytes() != expected) {
        state.SkipWithError(("result " + std::to_string(callback.Result()) + ", " +
                             std::to_string(callback.Bytes()) + " bytes")
                                .c_str());
        return false;
    }
    return true;
}

size_t CountBytes(char*, size_t size, size_t count, void* total) {
    *static_cast<int64_t*>(total) += int64_t(size * count);
    return size * count;
}

// One easy handle for a whole benchmark, so libcurl keeps its connection between requests.
class EasyPeer {
public:
    explicit EasyPeer(const std::string& url) : handle_(curl_easy_init()) {
        if (handle_ == nullptr) return;
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_PROXY, "");
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, CountBytes);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &bytes_);
    }
    ~EasyPeer() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
    }
    EasyPeer(const EasyPeer&) = delete;
    EasyPeer& operator=(const EasyPeer&) = delete;

    // range: "first-last", or null for the whole file.
    bool Fetch(benchmark::State& state, const char* range, int64_t expected) {
        bytes_ = 0;
        curl_easy_setopt(handle_, CURLOPT_RANGE, range);
        const CURLcode code = handle_ ? curl_easy_perform(handle_) : CURLE_FAILED_INIT;
        if (code != CURLE_OK || bytes_ != expected) {
            state.SkipWithError(("curl: " + std::string(curl_easy_strerror(code)) + ", " +
                                 std::to_string(bytes_) + " bytes")
                                    .c_str());
            return false;
        }
        return true;
    }

private:
    CURL* handle_;
    int64_t bytes_ = 0;
};

void BM_Ranges16K_Ours(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::string url = TheWorld().Url("127.0.0.1");
    CountingCallback callback;
    for (auto _ : state) {
        for (int64_t first = 0; first < kFileSize; first += kRangeSize) {
            if (!FetchOurs(state, url, callback, {first, first + kRangeSize - 1}, kRangeSize)) {
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()) * kRanges, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ranges16K_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Ranges16K_Peer(benchmark::State& state) {
    if (!Ready(state)) return;
    EasyPeer peer(TheWorld().Url("127.0.0.1"));
    char range[64];
    for (auto _ : state) {
        for (int64_t first = 0; first < kFileSize; first += kRangeSize) {
            std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(first),
                          static_cast<long long>(first + kRangeSize - 1));
            if (!peer.Fetch(state, range, kRangeSize)) return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()) * kRanges, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ranges16K_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Get64M_Ours(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::string url = TheWorld().Url("127.0.0.1");
    CountingCallback callback;
    for (auto _ : state) {
        if (!FetchOurs(state, url, callback, {}, kFileSize)) return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Get64M_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Get64M_Peer(benchmark::State& state) {
    if (!Ready(state)) return;
    EasyPeer peer(TheWorld().Url("127.0.0.1"));
    for (auto _ : state) {
        if (!peer.Fetch(state, nullptr, kFileSize)) return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Get64M_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

// From IsCancelled turning true, while the server sends nothing, to OnComplete(9).
void BM_CancelLatency(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::string url = TheWorld().Url("127.0.0.2");
    CountingCallback callback;
    callback.SetSynchronous(false);
    for (auto _ : state) {
        callback.ClearCancel();
        callback.Prepare({});
        if (!URL::StartHttpRequest(url.c_str(), &callback)) {
            state.SkipWithError("StartHttpRequest refused the request");
            return;
        }
        // Time for the request to be sent and left waiting; it must not end by itself.
        if (callback.WaitDone(std::chrono::milliseconds(200))) {
            state.SkipWithError("the silent server answered");
            return;
        }
        const auto cancelled = Clock::now();
        callback.Cancel();
        callback.WaitDone(std::chrono::hours(1));
        const auto ended = Clock::now();
        if (callback.Result() != URL::kDownloadCancelled) {
            state.SkipWithError(("result " + std::to_string(callback.Result())).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - cancelled).count());
    }
}
// Each round leaves nginx holding one silent connection for its 30 s; a few rounds are enough.
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A list whose first server (after the shuffle) is silent: from DownloadURL's start to the
// first byte of the second server. The list gives up on a server after 1000 ms.
void BM_Failover(benchmark::State& state) {
    if (!Ready(state)) return;
    const World& world = TheWorld();
    const std::string silent = world.Url("127.0.0.2", "/");
    const std::string silentHost = "127.0.0.2:" + std::to_string(world.peer->Port());
    CountingCallback callback;
    double overMs = 0;
    for (auto _ : state) {
        // A fresh list each round: the slow start counted would otherwise put the silent
        // server last from the second round on.
        auto* list = new URL::ServerList;
        list->AddRef();
        list->AddServer(silent);
        list->AddServer(world.Url("127.0.0.3", "/"));
        int32_t draws = 0;
        list->SetRandomSource([&draws] { return draws++ == 0 ? 99 : 1; });
        callback.Prepare({0, kRangeSize - 1});
        const auto started = Clock::now();
        const bool ok = URL::DownloadURL("data", &callback, list);
        const std::vector<URL::ServerEntry> entries = list->Entries();
        list->Release();
        if (!ok || callback.Result() != URL::kDownloadSuccess || callback.Bytes() != kRangeSize ||
            !callback.FirstByte()) {
            state.SkipWithError("the download did not reach the second server");
            return;
        }
        bool leftSilent = false;
        for (const URL::ServerEntry& entry : entries) {
            const bool isSilent = entry.url.find(silentHost) != std::string::npos;
            leftSilent = leftSilent || (isSilent && entry.slowStarts == 1);
        }
        if (!leftSilent) {
            state.SkipWithError("the silent server was not the first tried");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(*callback.FirstByte() - started).count();
        state.SetIterationTime(seconds);
        overMs += seconds * 1000 - 1000;
    }
    // The target is at most 50 ms past the second the list waits.
    state.counters["ms_over_1s"] = benchmark::Counter(overMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Failover)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
