// Telemetry posts from the "Analytics" thread against a plain libcurl loop that makes a new easy
// handle for each post, as ours does, both to an nginx of the benchmark's own answering 204.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "streaming/url/HttpRequest.h"

// Both benchmarks send batches of 16 identical small posts and report the time per batch. The
// first to run builds the static server, which writes a config, spawns nginx and tries ports until
// one accepts; a failure stays in its error string, which Ready turns into a skipped benchmark.
// Ours queues requests on the processor and blocks on a counter raised by the response callbacks,
// while the peer posts one after another on the benchmark thread. Answers other than 204 are
// counted and reported only after the timed loop.
extern char** environ;

namespace {

using namespace vlx::analytics;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 16;
constexpr char kMessageType[] = "VEMO.BI.BootstrapperError";

// An error report's size, more or less.
const std::string& Body() {
    // Static because libcurl keeps only the pointer given as CURLOPT_POSTFIELDS, so the bytes must
    // outlive each transfer.
    static const std::string body(180, 'x');
    return body;
}

// Binding with sin_port left at 0 makes the kernel pick an unused port, which getsockname reads
// back. The socket is closed before nginx binds, so another process can take the port in between;
// the constructor's retries cover that. Returns 0 when no port could be had.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (s >= 0) close(s);
    return port;
}

bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0) close(s);
    return ok;
}

// nginx on 127.0.0.1 answering 204 to everything, started on first use and stopped at exit.
struct Server {
    std::filesystem::path prefix;
    // Set only once nginx accepts connections, so it ends the retry loop and tells the destructor
    // whether there is a process to stop.
    pid_t pid = -1;
    int port = 0;
    std::string error;

    Server() {
        // libcurl reads proxies from these variables, and a proxy would come between the timed
        // posts and the loopback server, so they go before the first request is made.
        for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        if (!Quillmar::URL::InitializeHttp()) {
            error = "libcurl could not be initialised";
            return;
        }
        char pattern[] = "/tmp/analyticsbench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no scratch folder";
            return;
        }
        prefix = pattern;
        // nginx creates the last folder of each temp path itself but not the parent, so the parent
        // has to exist first.
        std::filesystem::create_directory(prefix / "temp");
        for (int attempt = 0; attempt < 10 && pid < 0; ++attempt) Start();
        if (pid < 0) error = "nginx did not start; see " + (prefix / "error.log").string();
    }
    ~Server() {
        if (pid > 0) {
            // SIGTERM makes the nginx master stop its worker too; waiting for it keeps the folder
            // in place until nginx has finished with it.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        if (!prefix.empty()) std::filesystem::remove_all(prefix, ignored);
    }

    void Start() {
        port = FreePort();
        if (port == 0) return;
        const std::string p = prefix.string();
        std::ofstream conf(prefix / "nginx.conf");
        // With the daemon off, nginx stays in the spawned process, so the pid from posix_spawn is
        // the one to poll, signal and reap.
        conf << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << p
             << "/nginx.pid;\nerror_log " << p << "/error.log;\n";
        // Started as root, nginx would switch its worker to an unprivileged user, who cannot enter
        // the 0700 folder that mkdtemp makes.
        if (geteuid() == 0) conf << "user root root;\n";
        conf << "events { worker_connections 1024; }\nhttp {\n    access_log off;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            conf << "    " << temp << "_temp_path " << p << "/temp/" << temp << ";\n";
        }
        conf << "    server {\n        listen 127.0.0.1:" << port
             << ";\n        location / { return 204; }\n    }\n}\n";
        // Flushes the config to disk before nginx is spawned to read it.
        conf.close();
        std::vector<std::string> argv{"/usr/sbin/nginx", "-p", p + "/", "-c", "nginx.conf",
                                      "-e", p + "/error.log"};
        std::vector<char*> args;
        // The pointers refer to the strings in argv, which must not grow or change from here until
        // the spawn.
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t started = -1;
        if (posix_spawn(&started, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (Accepts(port)) {
                pid = started;
                return;
            }
            int status = 0;
            if (waitpid(started, &status, WNOHANG) == started) return;  // the port was taken
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Neither accepting nor exited after 30 seconds: kill and reap it, leaving pid at -1 so
        // that the next attempt starts afresh.
        kill(started, SIGKILL);
        waitpid(started, nullptr, 0);
    }

    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(port) + "/submit/VEMO_APP";
    }
};

Server& TheServer() {
    static Server server;
    return server;
}

bool Ready(benchmark::State& state) {
    if (TheServer().error.empty()) return true;
    state.SkipWithError(TheServer().error.c_str());
    return false;
}

// Counts answered posts; the benchmark thread waits for a batch's last one.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    int64_t answered = 0;
    int64_t failed = 0;

    // Notifying under the lock means the waiter cannot return, and destroy this object, before
    // notify_all is done.
    void Add(int32_t status) {
        std::lock_guard<std::mutex> hold(lock);
        ++answered;
        failed += status == 204 ? 0 : 1;
        changed.notify_all();
    }
    // The count is a running total, not a batch's: the second batch waits for 32. There is no
    // timeout, so each queued request has to lead to one Add.
    void WaitFor(int64_t count) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return answered >= count; });
    }
};

void BM_TelemetryPost_Ours(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::string url = TheServer().Url();
    Answers answers;
    int64_t queued = 0;
    {
        // Declared after answers and in a block of its own, so the processor is gone before failed
        // is read and before the counter its callbacks refer to.
        AnalyticsEventProcessor processor;
        const http::ResponseCallback count = [&answers](const std::shared_ptr<http::Response>& r) {
            answers.Add(r->GetResultCode());
        };
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i) {
                std::shared_ptr<http::Request> request = processor.CreateRequest(url, HTTP_POST);
                request->Prepare();
                request->DisableRedirects();
                request->AddHeader("ir-exchange", "BIAPI");
                request->AddHeader("irrh-x-proto-message-type", kMessageType);
                request->SetBody(Body().data(), Body().size());
                // The job's copy of the shared pointer keeps the request alive after this loop
                // pass drops its own.
                processor.QueueJob([request, count] { request->Perform(count); });
            }
            queued += kBatch;
            answers.WaitFor(queued);
        }
    }
    if (answers.failed != 0) state.SkipWithError("a post was not answered with 204");
    state.SetItemsProcessed(queued);
}
// Real time, because the benchmark thread mostly sleeps in WaitFor and its CPU time would miss the
// posting.
BENCHMARK(BM_TelemetryPost_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

// Returning the full size tells libcurl that the data was taken; anything less would abort the
// transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same post with libcurl alone: a new handle each, no proxy, the same lines and body.
int32_t PlainPost(const std::string& url, const std::string& agent) {
    CURL* easy = curl_easy_init();
    curl_slist* lines = curl_slist_append(nullptr, (std::string("irrh-x-proto-message-type: ") +
                                                    kMessageType).c_str());
    lines = curl_slist_append(lines, "ir-exchange: BIAPI");
    lines = curl_slist_append(lines, "Content-Type: text/plain");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body().size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, Body().data());
    // Stays 0 when no answer arrives, which the caller counts as a failed post.
    long status = 0;
    curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    // The handle refers to this list without copying it, so the list is freed after the handle.
    curl_slist_free_all(lines);
    return static_cast<int32_t>(status);
}

void BM_TelemetryPost_Peer(benchmark::State& state) {
    if (!Ready(state)) return;
    const std::string url = TheServer().Url();
    const std::string agent = http::UserAgent();
    int64_t posted = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) failed += PlainPost(url, agent) == 204 ? 0 : 1;
        posted += kBatch;
    }
    if (failed != 0) state.SkipWithError("a post was not answered with 204");
    state.SetItemsProcessed(posted);
}
BENCHMARK(BM_TelemetryPost_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
