// The program as a user meets it, in the sandbox world, on an X server of the benchmark's own
// (Xvfb, 1280x1024):
//  - ProgramFirstFrame: from starting the program's world (its namespaces and folders take a
//    small, steady part) to the first frame the program painted, that is until
//    its window is mapped and holds a pixel that is not zero (Xvfb shows a window that has
//    drawn nothing as zeros). map_ms is the time to the map alone.
//  - ProgramIdleCpu: the processor time the program, and the X server for it, use while it
//    waits for the user on its error screen (a run without update handler ends there), over a
//    few seconds, from utime + stime in /proc/<pid>/stat, in percent of one core.
// Each run gets a world and folders of its own. Reports only; nothing is asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SandboxWorld.h"

// Xlib last: it #defines names such as None and Status.
#include "platform/X11TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::x11test::TopLevelWatcher;
using platform::x11test::XvfbServer;
using tests::SandboxWorld;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitLimit = 60s;

// One server for every run, stopped at exit.
XvfbServer* Server() {
    static const std::unique_ptr<XvfbServer> server =
        platform::x11test::XvfbInstalled() ? std::make_unique<XvfbServer>("1280x1024x24") : nullptr;
    return server != nullptr && !server->Display().empty() ? server.get() : nullptr;
}

// The program in a world of its own, on the benchmark's server.
std::unique_ptr<SandboxWorld> StartProgram(const std::string& display) {
    SandboxWorld::Options options;
    options.env = {{"DISPLAY", display}, {"VASTMOOR_WINDOW_BACKEND", std::nullopt}};
    return std::make_unique<SandboxWorld>(std::vector<std::string>{VASTMOOR_PROGRAM_PATH}, options);
}

// Whether the window holds a pixel that is not zero.
bool HasPainted(::Display* peer, ::Window id, int width, int height) {
    XImage* image = XGetImage(peer, id, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool painted = false;
    for (int y = 0; y < height && !painted; ++y) {
        for (int x = 0; x < width && !painted; ++x) painted = XGetPixel(image, x, y) != 0;
    }
    XDestroyImage(image);
    return painted;
}

// Processor seconds (user and system) the process has used so far; nothing once it is gone.
std::optional<double> CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The name in parentheses may hold blanks; the fields after it are numbered from 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_ProgramFirstFrame(benchmark::State& state) {
    XvfbServer* server = Server();
    if (server == nullptr) return state.SkipWithError("Xvfb is not installed or did not start");
    double mapSeconds = 0;
    for (auto _ : state) {
        TopLevelWatcher watcher(server->Display());
        const Clock::time_point start = Clock::now();
        const std::unique_ptr<SandboxWorld> program = StartProgram(server->Display());
        const auto mapped = [&] {
            const TopLevelWatcher::Track* track = watcher.First();
            return track != nullptr && track->mapped;
        };
        if (!program->Started() || !watcher.WaitUntil(mapped, kWaitLimit)) {
            return state.SkipWithError("the program's window did not appear");
        }
        const TopLevelWatcher::Track& track = *watcher.First();
        const Clock::time_point deadline = Clock::now() + kWaitLimit;
        // Asks the server again and again: each question is one round trip.
        while (!HasPainted(watcher.Peer(), track.id, track.geometries.back().width,
                           track.geometries.back().height)) {
            if (Clock::now() > deadline) return state.SkipWithError("nothing was painted");
        }
        const Clock::time_point painted = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(painted - start).count());
        mapSeconds += std::chrono::duration<double>(track.mappedAt - start).count();
    }
    state.counters["map_ms"] =
        benchmark::Counter(mapSeconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProgramFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ProgramIdleCpu(benchmark::State& state) {
    XvfbServer* server = Server();
    if (server == nullptr) return state.SkipWithError("Xvfb is not installed or did not start");
    constexpr auto kWindow = 3s;
    for (auto _ : state) {
        TopLevelWatcher watcher(server->Display());
        const std::unique_ptr<SandboxWorld> program = StartProgram(server->Display());
        const auto errorScreen = [&] {
            const TopLevelWatcher::Track* track = watcher.First();
            return track != nullptr && track->mapped && track->geometries.back().width == 738 &&
                   track->geometries.back().height == 468 &&
                   HasPainted(watcher.Peer(), track->id, 738, 468);
        };
        if (!program->Started() || !watcher.WaitUntil(errorScreen, kWaitLimit)) {
            return state.SkipWithError("the error screen did not appear");
        }
        const std::optional<pid_t> pid = program->ProgramPid();
        if (!pid) return state.SkipWithError("the program is not in its world");
        const std::optional<double> programBefore = CpuSeconds(*pid);
        const std::optional<double> serverBefore = CpuSeconds(server->Pid());
        const Clock::time_point start = Clock::now();
        // The measurement window itself: the program is left alone meanwhile.
        std::this_thread::sleep_for(kWindow);
        const std::optional<double> programAfter = CpuSeconds(*pid);
        const std::optional<double> serverAfter = CpuSeconds(server->Pid());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!programBefore || !programAfter || !serverBefore || !serverAfter) {
            return state.SkipWithError("the program or the server ended");
        }
        state.SetIterationTime(seconds);
        state.counters["program_cpu_pct"] = (*programAfter - *programBefore) / seconds * 100;
        state.counters["xserver_cpu_pct"] = (*serverAfter - *serverBefore) / seconds * 100;
    }
}
BENCHMARK(BM_ProgramIdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
