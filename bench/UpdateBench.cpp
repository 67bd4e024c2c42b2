// The bootstrapper's agent manager: how fast a listener's signal reaches the window's progress
// through TrackProgress, against a bare condition-variable hand-off between the same two
// threads; and what a step costs while it waits for an agent that says nothing.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "update/AgentManagerTestSupport.h"
#include "update/BootstrapperAgentManager.h"

namespace {

using Bootstrapper::test::ManagerFixture;

// Counts the progress shown and wakes whoever waits for the next one.
class CountingController : public Bootstrapper::BootstrapController {
public:
    bool QuitRequested() const override { return quit.load(); }
    // Only the number of calls matters, so zone and value are ignored. The lock is released before
    // the notify, so the woken waiter doesn't run straight into a held mutex.
    void SetProgressZone(int32_t, float) override {
        {
            std::lock_guard hold(lock);
            ++shown;
        }
        changed.notify_one();
    }
    int32_t CurrentProgressZone() const override { return 0; }
    void SetErrorTexts(const std::string&, const std::string&) override {}
    void SetWorkDone() override {}
    void SetElevatedRestartPending() override {}
    void SetWaiting(bool) override {}
    // Runs the task at once on the calling thread; nothing is queued.
    void PostTask(std::function<void()> task) override { task(); }
    void PostInstallForm(const Bootstrapper::InstallFormInfo&) override {}
    void PostInstallFormAccepted() override {}

    // The predicate looks at the running count, so progress shown before the wait began is not
    // missed.
    void WaitPast(uint64_t count) {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return shown > count; });
    }

    // Atomic because the benchmark thread sets it without the lock while the tracking thread may
    // be reading it.
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::condition_variable changed;
    uint64_t shown = 0;
};

void BM_SignalToProgress_Ours(benchmark::State& state) {
    ManagerFixture run;
    Bootstrapper::AgentManager& manager = run.Make();
    CountingController controller;
    std::thread tracker([&] {
        manager.TrackProgress(controller, Bootstrapper::ZONE_UPDATECLIENT, manager.ClientState(),
                              std::atomic<double>{0.5});
    });
    Agent::Scoped<Agent::InstallProgressInfo> progress(new Agent::InstallProgressInfo);
    uint64_t count = 0;
    for (auto _ : state) {
        manager.OnProgress("velmora", progress);
        // The first pass waits until shown reaches 1, the second until it reaches 2, and so on, so
        // each signal is sent only after the wait for the one before has ended.
        controller.WaitPast(count++);
    }
    // The join depends on TrackProgress returning once QuitRequested gives true, so quit has to be
    // set first.
    controller.quit = true;
    tracker.join();
}
BENCHMARK(BM_SignalToProgress_Ours)->UseRealTime();

void BM_SignalToProgress_Peer(benchmark::State& state) {
    CountingController controller;
    std::mutex lock;
    std::condition_variable wake;
    // Both flags are guarded by the local lock. They keep a signal that arrives before the tracker
    // waits, which a bare notify would lose.
    bool signalled = false;
    bool stop = false;
    std::thread tracker([&] {
        std::unique_lock hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return signalled || stop; });
            if (stop) return;
            signalled = false;
            // Called with the local lock held, so the controller's lock nests inside it. The
            // benchmark thread never holds both at once, which rules out a deadlock.
            controller.SetProgressZone(Bootstrapper::ZONE_UPDATECLIENT, 0.5f);
        }
    });
    uint64_t count = 0;
    for (auto _ : state) {
        {
            std::lock_guard hold(lock);
            signalled = true;
        }
        wake.notify_one();
        controller.WaitPast(count++);
    }
    {
        // Setting stop under the lock keeps it from falling between the tracker's test of the
        // predicate and its sleep, where the notify would be lost and the join would hang.
        std::lock_guard hold(lock);
        stop = true;
    }
    wake.notify_one();
    tracker.join();
}
BENCHMARK(BM_SignalToProgress_Peer)->UseRealTime();

// This clock counts the calling thread alone, so both readings must be taken on the thread being
// measured.
double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One second of TrackProgress with nothing from the agent; reports the waiting thread's CPU as
// a percentage of one core (wanted: under 0.1).
void BM_IdleTrackProgressCpu(benchmark::State& state) {
    ManagerFixture run;
    Bootstrapper::AgentManager& manager = run.Make();
    double percent = 0;
    for (auto _ : state) {
        CountingController controller;
        std::atomic<double> cpu{0};
        std::thread tracker([&] {
            const double start = ThreadCpuSeconds();
            manager.TrackProgress(controller, Bootstrapper::ZONE_UPDATECLIENT,
                                  manager.ClientState(), std::atomic<double>{0});
            cpu = ThreadCpuSeconds() - start;
        });
        const auto begun = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the quiet the step waits through
        // Ends the quiet second. The wall time is read after the join, so it also covers the time
        // the tracker takes to notice and return.
        controller.quit = true;
        tracker.join();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        // The join guarantees that cpu has been stored. For example, 0.0005 s of CPU over 1 s of
        // wall time gives 0.05 percent.
        percent = 100.0 * cpu.load() / wall;
    }
    state.counters["cpu_percent_of_core"] = percent;
}
// One fixed iteration, since the body sleeps for a second and the counter keeps only the last
// result.
BENCHMARK(BM_IdleTrackProgressCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
