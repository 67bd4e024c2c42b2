#pragma once
// The window shell under test: a Win32App on the bootstrap's fakes, in a headless window
// system that the test drives from inside the message loop, step by step. Test code only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/ThreadTestSupport.h"
#include "bootstrap/BootstrapperException.h"
#include "platform/Dialogs.h"
#include "platform/WindowHeadless.h"
#include "ui/ControllerTestSupport.h"
#include "ui/LayoutLoader.h"
#include "ui/PngWriter.h"
#include "ui/Surface.h"
#include "ui/Win32App.h"

namespace Bootstrapper::tests {

// The timer period the window system gives the shell's 1 ms timer.
inline constexpr uint32_t kTickMs = platform::kTimerMinimumMs;

// Where tests leave files for a person to look at: <build>/artefacts, made when missing.
inline std::string ArtefactFolder() {
    std::filesystem::create_directories(VASTMOOR_ARTEFACT_DIR);
    return VASTMOOR_ARTEFACT_DIR;
}

// A frame of the headless window system as a surface.
inline ui::Surface SurfaceOf(const platform::HeadlessWindowSystem::Frame& frame) {
    ui::Surface surface(frame.width, frame.height);
    std::copy(frame.pixels.begin(), frame.pixels.end(), surface.Pixels());
    return surface;
}

// The shell with the test's layouts, and a signal for what its worker reports.
class ShellApp : public Win32App {
public:
    using Win32App::Win32App;

    void SetErrorTexts(const std::string& codeText, const std::string& message) override {
        Win32App::SetErrorTexts(codeText, message);
        Notify(false);
    }
    void SetWorkDone() override {
        Win32App::SetWorkDone();
        Notify(true);
    }
    // Waits until the worker reports something it had not reported at the last call, unless
    // it no longer runs or has reported the end of its work.
    void WaitForWorker(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (workDone_ || !GetBootstrap()->IsRunning()) return;
        workerChanged_.wait_for(lock, timeout, [this] { return reports_ != reportsSeen_; });
        reportsSeen_ = reports_;
    }

    // For a worker that was started: asks it to end, when it still runs, and waits until it
    // has made its last call, the end of its work, so a test sees the whole run.
    void StopWorkerAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (GetBootstrap()->IsRunning()) {
            GetBootstrap()->SetNextState(STATE_EXITING);
            HandleQuitRequest();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        workerChanged_.wait_for(lock, timeout, [this] { return workDone_; });
    }

    // Layouts by screen name that replace or add to the program's.
    std::map<std::string, std::string> layouts;

protected:
    std::unique_ptr<ui::Screen> LoadScreen(const std::string& name) override {
        const auto layout = layouts.find(name);
        if (layout == layouts.end()) return Win32App::LoadScreen(name);
        auto screen = std::make_unique<ui::Screen>(name);
        ui::BuildScreen(*screen, layout->second);
        return screen;
    }

private:
    void Notify(bool workDone) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++reports_;
        workDone_ = workDone_ || workDone;
        workerChanged_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable workerChanged_;
    uint64_t reports_ = 0;
    uint64_t reportsSeen_ = 0;
    bool workDone_ = false;
};

// One step of a scripted run: once ready() holds, act() runs (once) and the next step waits
// its turn. Until then virtual time moves on by one timer period at a time; a step that waits
// for the worker blocks until the worker reports something before time moves on.
struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
    bool awaitsWorker = false;
};

// A shell in folders of its own (the controller harness's), on a headless window system made
// through the program's factory, with the start-up messages recorded.
class ShellHarness : public ControllerHarness {
public:
    explicit ShellHarness(platform::HeadlessOptions options = {}) : options_(options) {
        platform::SetWindowSystemFactory([this](std::string* error) {
            std::unique_ptr<platform::HeadlessWindowSystem> system =
                platform::HeadlessWindowSystem::Open(options_, error);
            system_ = system.get();
            if (system_ != nullptr) system_->SetIdleHandler([this] { return Idle(); });
            return std::unique_ptr<platform::WindowSystem>(std::move(system));
        });
        platform::SetErrorMessageSink([this](std::string_view text, std::string_view caption) {
            messages.push_back(std::string(caption) + ": " + std::string(text));
        });
    }
    ~ShellHarness() {
        ReleaseWorker();
        // The loop runs only once the worker has been started.
        if (app && loopEntered_) app->StopWorkerAndWait();
        app.reset();
        platform::SetWindowSystemFactory({});
        platform::SetErrorMessageSink({});
        platform::SetFolderChooser({});
    }
    ShellHarness(const ShellHarness&) = delete;
    ShellHarness& operator=(const ShellHarness&) = delete;

    // A setup run of the program file name; the update handler's fake unless
    // WithoutUpdateHandler, the worker held in FetchRemoteVersions after HoldWorker.
    ShellApp& MakeApp(const std::string& programName = "Vastmoor Setup.exe") {
        const std::string exe = Root() + "/bin/" + programName;
        fakes = std::make_unique<FakeServices>(exe);
        fakes->onUpdate = [this](::testing::NiceMock<MockUpdateHandler>& update) {
            if (versionQueryFails_) {
                ON_CALL(update, FetchRemoteVersions(::testing::_, ::testing::_))
                    .WillByDefault([] { throw BootstrapperException(40); });
            }
            if (!holdWorker_) return;
            ON_CALL(update, FetchRemoteVersions(::testing::_, ::testing::_)).WillByDefault([this] {
                release_.Wait();
            });
        };
        BootstrapServices services =
            fakes->Make(LocatorEnvironment{exe, Root() + "/data", nullptr}, {exe});
        // The program's own stand-in: the run ends on error 2000, as the program's does.
        if (withoutUpdateHandler_) services.makeUpdateHandler = nullptr;
        app = std::make_unique<ShellApp>(std::move(services));
        return *app;
    }
    void WithoutUpdateHandler() { withoutUpdateHandler_ = true; }
    // The version query gets no answer (40), as the program's does in a world without a patch
    // service.
    void FailVersionQuery() { versionQueryFails_ = true; }
    void HoldWorker() { holdWorker_ = true; }
    void ReleaseWorker() {
        if (!holdWorker_ || released_) return;
        released_ = true;
        release_.Signal();
    }

    // Runs the app's message loop through the steps, each of which must come to its turn; the
    // loop goes on once they are done, until the app quits, Stop is called or the time is up.
    // Returns Run's exit code (HeadlessWindowSystem::kStalledExitCode after Stop or a
    // time-out).
    int Run(std::vector<Step> steps) {
        steps_ = std::move(steps);
        next_ = 0;
        stopped_ = false;
        timedOut_ = false;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const int code = app->Run();
        system_ = nullptr;
        EXPECT_FALSE(timedOut_) << "the run timed out at step " << next_ << " of " << steps_.size();
        EXPECT_EQ(next_, steps_.size()) << "the run ended before its steps were done";
        return code;
    }
    // From a step: ends the loop when the step is over.
    void Stop() { stopped_ = true; }

    // While Run runs.
    platform::HeadlessWindowSystem& System() const { return *system_; }
    platform::Window& MainWindow() const { return *app->MainWindow(); }
    const platform::HeadlessWindowSystem::Frame* Frame() const {
        return system_->LastFrame(*app->MainWindow());
    }

    std::unique_ptr<ShellApp> app;
    std::vector<std::string> messages;  // "<caption>: <text>" of each start-up message

private:
    bool Idle() {
        loopEntered_ = true;
        if (stopped_) return false;
        // Virtual time bounds the run too: a run that loops without end fails rather than hangs.
        if (std::chrono::steady_clock::now() > deadline_ || system_->NowMs() > kVirtualLimitMs) {
            timedOut_ = true;
            return false;
        }
        if (next_ < steps_.size()) {
            Step& step = steps_[next_];
            if (step.ready()) {
                ++next_;
                step.act();
                return true;
            }
            if (step.awaitsWorker) app->WaitForWorker();
        }
        system_->Advance(kTickMs);
        return true;
    }

    static constexpr uint64_t kVirtualLimitMs = 600000;

    platform::HeadlessOptions options_;
    platform::HeadlessWindowSystem* system_ = nullptr;
    std::vector<Step> steps_;
    size_t next_ = 0;
    bool loopEntered_ = false;
    bool stopped_ = false;
    bool timedOut_ = false;
    std::chrono::steady_clock::time_point deadline_;
    bool withoutUpdateHandler_ = false;
    bool versionQueryFails_ = false;
    bool holdWorker_ = false;
    bool released_ = false;
    Quillmar::Thread::tests::TestEvent release_;
};

// The step that waits for the error screen to be up with its texts and drawn.
inline Step UntilErrorScreen(ShellHarness& harness, std::function<void()> act) {
    return {[&harness] {
                const platform::HeadlessWindowSystem::Frame* frame = harness.Frame();
                return harness.app->CurrentState() == UISTATE_RUNNING_ERROR &&
                       !harness.app->ErrorCodeText().empty() && frame != nullptr &&
                       frame->width == 738 && frame->height == 468;
            },
            std::move(act), true};
}

}  // namespace Bootstrapper::tests
