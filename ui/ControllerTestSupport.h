#pragma once
// A window for the controller's tests: it records every call the controller makes on the
// window, runs on a clock the test moves, and chooses folders as the test scripts. The
// harness gives each controller its own folders, a personality and the bootstrap's fakes.
// Test code only.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/Thread.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "bootstrap/Personality.h"
#include "bootstrap/StaticPersonality.h"
#include "bootstrap/TestTools.h"
#include "tests/support/ScopedEnv.h"
#include "ui/GuiController.h"
#include "ui/LayoutLoader.h"

namespace Bootstrapper::tests {

// Runs the body on a named thread of its own; joined and released at the end of the scope.
class TestThread {
public:
    TestThread(const char* name, std::function<void()> body) : body_(std::move(body)) {
        started_ = Quillmar::Thread::CreateNamedThread(&record_, &Entry, this, name);
    }
    ~TestThread() { Join(); }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    bool Started() const { return started_; }
    bool Alive() const { return Quillmar::Thread::IsAlive(record_); }
    void Join() {
        if (record_ == nullptr) return;
        Quillmar::Thread::JoinThread(record_);
        Quillmar::Thread::ReleaseThread(record_);
        record_ = nullptr;
    }

private:
    static intptr_t Entry(void* self) {
        static_cast<TestThread*>(self)->body_();
        return 0;
    }

    std::function<void()> body_;
    Quillmar::Thread::ThreadRecord* record_ = nullptr;
    bool started_ = false;
};

class TestWindow : public GuiController {
public:
    using GuiController::Element;
    using GuiController::FillBootstrapScreen;
    using GuiController::FillErrorScreen;
    using GuiController::GuiController;

    void FitToScreen() override { Record("FitToScreen:" + ActiveScreenName()); }
    bool ChooseFolder(std::string& path, const std::string& productFolderName) override {
        Record("ChooseFolder:" + path + "|" + productFolderName);
        return chooser ? chooser(path, productFolderName) : false;
    }
    // As the window shell does: the text at most every 100 ms, the bar on every call.
    void ShowBootstrapProgress() override {
        Record("ShowBootstrapProgress");
        const bool withText = !textShown_ || now - lastText_ >= 100;
        if (withText) {
            textShown_ = true;
            lastText_ = now;
        }
        FillBootstrapScreen(*GetScreen("bootstrap"), withText, now);
    }
    // As the window shell does: the screen is refilled when the code changes.
    void ShowError() override {
        Record("ShowError");
        if (ErrorCodeText() != shownErrorCode_) {
            FillErrorScreen(*GetScreen("error"));
            shownErrorCode_ = ErrorCodeText();
        }
    }
    void Repaint() override { ++repaints; }
    void Close() override { Record("Close"); }
    void RequestQuit() override {
        Record("RequestQuit");
        HandleQuitRequest();
    }
    void DragWindow() override { Record("DragWindow"); }
    void Minimize() override { Record("Minimize"); }

    void SetWorkDone() override {
        GuiController::SetWorkDone();
        // Notified under the lock: the waiting test may destroy the window as soon as it wakes.
        const std::lock_guard<std::mutex> lock(mutex_);
        workDone_ = true;
        workDoneChanged_.notify_all();
    }
    bool WaitForWorkDone(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return workDoneChanged_.wait_for(lock, timeout, [this] { return workDone_; });
    }
    // Work done comes before the worker's last step (it clears "running" after its last call
    // into the window), so a tick that must see the worker gone waits for its end first: work
    // done, then the join, which has nothing left to wait for but that step.
    bool WaitForWorkerEnd() {
        if (!WaitForWorkDone()) return false;
        GetBootstrap()->WaitForThread();
        return !GetBootstrap()->IsRunning();
    }

    // Moves the clock, then ticks once.
    void TickAt(uint32_t time) {
        now = time;
        OnTimer();
    }
    void Advance(uint32_t ms) { TickAt(now + ms); }

    // The window calls of the name (the text before ':'), in order.
    std::vector<std::string> CallsOf(const std::string& name) const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (call == name || call.rfind(name + ":", 0) == 0) out.push_back(call);
        }
        return out;
    }

    uint32_t now = 1000;
    std::vector<std::string> calls;
    int repaints = 0;
    std::function<bool(std::string& path, const std::string& productFolderName)> chooser;
    // Layouts by screen name that replace the program's.
    std::map<std::string, std::string> layouts;

protected:
    uint32_t MonotonicMs() const override { return now; }
    std::unique_ptr<ui::Screen> LoadScreen(const std::string& name) override {
        const auto layout = layouts.find(name);
        if (layout == layouts.end()) return GuiController::LoadScreen(name);
        auto screen = std::make_unique<ui::Screen>(name);
        ui::BuildScreen(*screen, layout->second, [](const std::string&) { return nullptr; });
        return screen;
    }

private:
    void Record(std::string call) { calls.push_back(std::move(call)); }

    std::string shownErrorCode_;
    bool textShown_ = false;
    uint32_t lastText_ = 0;
    std::mutex mutex_;
    std::condition_variable workDoneChanged_;
    bool workDone_ = false;
};

// One controller in folders of its own: the program at <root>/bin, the shared data, settings
// and runtime folders beside it, a personality of the product and the bootstrap's fakes.
class ControllerHarness {
public:
    explicit ControllerHarness(int32_t product = 2)
        : data_("XDG_DATA_HOME", (temp_.Path() + "/data").c_str()),
          config_("XDG_CONFIG_HOME", (temp_.Path() + "/config").c_str()),
          runtime_("XDG_RUNTIME_DIR", (temp_.Path() + "/runtime").c_str()) {
        for (const char* folder : {"/bin", "/data", "/config", "/runtime"}) {
            std::filesystem::create_directories(temp_.Path() + folder);
        }
        std::filesystem::permissions(temp_.Path() + "/runtime", std::filesystem::perms::owner_all);
        ReleasePersonality();
        ProductIndex = product;
        EditionIndex = kNoEditionIndex;
        InstallPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
    }
    ~ControllerHarness() {
        window.reset();
        ReleasePersonality();
        ProductIndex = kNoProductIndex;
        EditionIndex = kNoEditionIndex;
    }
    ControllerHarness(const ControllerHarness&) = delete;
    ControllerHarness& operator=(const ControllerHarness&) = delete;

    // A setup run by default; "--mode=launcher" among the arguments makes a launcher run.
    TestWindow& Make(std::vector<std::string> arguments = {},
                     const std::string& programName = "Vastmoor Setup.exe") {
        const std::string exe = temp_.Path() + "/bin/" + programName;
        fakes = std::make_unique<FakeServices>(exe);
        arguments.insert(arguments.begin(), exe);
        window = std::make_unique<TestWindow>(fakes->Make(
            LocatorEnvironment{exe, temp_.Path() + "/data", nullptr}, std::move(arguments)));
        return *window;
    }

    ::testing::NiceMock<MockAgentManager>& Agent() { return *fakes->agent; }
    RecordingAnalytics& Analytics() { return *fakes->analytics; }
    const std::string& Root() const { return temp_.Path(); }

    std::unique_ptr<FakeServices> fakes;
    std::unique_ptr<TestWindow> window;

private:
    TempFolder temp_;
    ::tests::ScopedEnv data_;
    ::tests::ScopedEnv config_;
    ::tests::ScopedEnv runtime_;
};

}  // namespace Bootstrapper::tests
