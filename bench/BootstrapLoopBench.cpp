// The state loop while it has nothing to run: what the "Bootstrapper" thread costs the machine
// as it waits, and how soon it lets go when the controller quits or names the next state. No
// peer: the budgets are under 2% of one core while idle and well under 100 ms to react. The
// Bootstrap runs on the tests' fakes in a temporary folder.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/thread/ThreadTestSupport.h"
#include "bootstrap/BootstrapTestFakes.h"

namespace {

using Bootstrapper::STATE_CHECK_AGENT;
using Bootstrapper::STATE_EXITING;
using Bootstrapper::tests::BootstrapHarness;
using Bootstrapper::tests::MockAgentManager;
using Clock = std::chrono::steady_clock;

// A run whose agent check names its own state again, so the loop waits with nothing to run.
class ParkedRun {
public:
    ParkedRun() {
        run_.fakes->onAgent = [this](MockAgentManager& agent) {
            ON_CALL(agent, AgentUserId()).WillByDefault([this] {
                // Taken on the "Bootstrapper" thread itself.
                if (pthread_getcpuclockid(pthread_self(), &clock_) == 0) clockValid_ = true;
                run_.bootstrap->SetNextState(STATE_CHECK_AGENT);
                parked_.Signal();
                return std::string();
            });
        };
        run_.Make();
    }

    // Starts the thread and waits until the loop has reached its wait.
    bool Park() { return run_.bootstrap->StartThread() && parked_.Wait() && clockValid_; }

    // CPU time the "Bootstrapper" thread has used so far; valid while it runs.
    int64_t ThreadCpuNanoseconds() const {
        timespec t{};
        clock_gettime(clock_, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // Waits up to the time for the thread to end; true when it did.
    bool WaitForEnd(std::chrono::milliseconds timeout) {
        return run_.controller.WaitForWorkDone(timeout);
    }
    void Quit() { run_.controller.RequestQuit(run_.bootstrap.get()); }
    void NameExiting() { run_.bootstrap->SetNextState(STATE_EXITING); }

private:
    BootstrapHarness run_{"Vastmoor Launcher.exe"};
    Quillmar::Thread::tests::TestEvent parked_;
    clockid_t clock_{};
    bool clockValid_ = false;
};

// Each iteration is a wall-clock interval of 100 ms in which the loop waits: spent waiting for
// the run's end, which must not come. idle_cpu_percent is the thread's CPU time over the wall
// time, in percent of one core.
void BM_StateLoopIdleCpu(benchmark::State& state) {
    ParkedRun parked;
    if (!parked.Park()) {
        state.SkipWithError("the state loop did not reach its wait");
        return;
    }
    int64_t cpu = 0;
    int64_t wall = 0;
    for (auto _ : state) {
        const int64_t cpuBefore = parked.ThreadCpuNanoseconds();
        const Clock::time_point wallBefore = Clock::now();
        if (parked.WaitForEnd(std::chrono::milliseconds(100))) {
            state.SkipWithError("the state loop ended while it should wait");
            return;
        }
        cpu += parked.ThreadCpuNanoseconds() - cpuBefore;
        wall +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wallBefore).count();
    }
    state.counters["idle_cpu_percent"] = wall > 0 ? 100.0 * static_cast<double>(cpu) / wall : 0;
    state.counters["thread_cpu_us"] = static_cast<double>(cpu) / 1000.0;
    parked.Quit();
    if (!parked.WaitForEnd(std::chrono::seconds(10))) state.SkipWithError("no end after quit");
}
BENCHMARK(BM_StateLoopIdleCpu)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from the controller's quit request (argument 0) or its naming STATE_EXITING
// (argument 1) to the end of the thread body. Setting up each run is not timed.
void BM_StateLoopWakeLatency(benchmark::State& state) {
    const bool byNextState = state.range(0) != 0;
    for (auto _ : state) {
        ParkedRun parked;
        if (!parked.Park()) {
            state.SkipWithError("the state loop did not reach its wait");
            return;
        }
        const Clock::time_point start = Clock::now();
        byNextState ? parked.NameExiting() : parked.Quit();
        if (!parked.WaitForEnd(std::chrono::seconds(10))) {
            state.SkipWithError("the state loop did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_StateLoopWakeLatency)
    ->ArgName("by_next_state")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
