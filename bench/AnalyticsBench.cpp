// An error report through the analytics front end (the event, the telemetry message, the
// beacon URL and two jobs queued) against the same data work done bare: the message encoded
// with SerializeToString and the beacon URL printed with snprintf. The reports go to a server
// that never answers, so the "Analytics" thread is held on its first request and the
// front end shows what it costs its caller alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "analytics/AnalyticsManager.h"
#include "analytics/FrontEnd.h"
#include "bootstrappererror.pb.h"
#include "streaming/url/HttpRequest.h"

namespace {

using namespace vlx::analytics;

// Every queued request holds a libcurl handle until the root goes, so the runs are bounded.
constexpr int kIterations = 4000;

// A listener that never accepts: connections are made by the kernel and never answered.
class SilentServer {
public:
    SilentServer() {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            listen(socket_, 16) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentServer() {
        if (socket_ >= 0) close(socket_);
    }
    int Port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// One root for the whole program, on a started run, so that beacons are made too. Destroyed
// at exit, where the drain deadline ends the held request.
struct Reporting {
    SilentServer server;
    std::unique_ptr<AnalyticsManager> root;

    Reporting() {
        for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        Quillmar::URL::InitializeHttp();
        if (server.Port() == 0) return;
        // Before the root: fills the session record and sends nothing.
        TrackBootstrapperStart("enUS", "12345", false, true, "vsm");
        const std::string endpoint = "127.0.0.1:" + std::to_string(server.Port());
        root = std::make_unique<AnalyticsManager>(AnalyticsSettings{
            "UA-12345-6", "bench.example", "http://" + endpoint + "/submit/VEMO_APP", endpoint,
            "98765"});
    }
};

Reporting& Shared() {
    static Reporting reporting;
    return reporting;
}

void BM_ErrorReport_Ours(benchmark::State& state) {
    if (!Shared().root) {
        state.SkipWithError("no silent server");
        return;
    }
    for (auto _ : state) ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "Disk full", "C:");
}
BENCHMARK(BM_ErrorReport_Ours)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

void BM_ErrorReport_Peer(benchmark::State& state) {
    char url[1024];
    for (auto _ : state) {
        VEMO::BI::BootstrapperError message;
        message.set_session_id(12345);
        message.set_timestamp(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()));
        message.set_step("setup-start");
        message.set_error_type("bootstrapper error-invisible");
        message.set_error_message("Disk full");
        message.set_context("C:");
        message.set_bootstrapper_version(2254);
        message.set_bootstrapper_state("STATE_ENVIRONMENT_CHECK");
        std::string body;
        message.SerializeToString(&body);
        benchmark::DoNotOptimize(body.data());
        const int length = std::snprintf(
            url, sizeof url,
            "http://%s/__utm.gif?utmwv=5.3.9&utmac=%s&utmhn=%s&utmcs=UTF-8&utmp=%s&utmul=%s"
            "&utms=%u&utmsr=0x0&utmhid=%llu&utmn=%llu&utmcc=__utma%%3D%s.%llu"
            ".1333590926.1333590926.1333649525.2%%3B%%2B&utmu=q~&utmt=event&utme=%s%s",
            "127.0.0.1:1", "UA-12345-6", "us.bench.example", "%2FAPP%2Fbootstrapper%2F", "enUS",
            7u, 12345ull, 14879499959037489696ull, "98765", 12345ull,
            "5(bootstrapper%20error-invisible*Disk%20full%2AC%3A)",
            "8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)");
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ErrorReport_Peer)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
