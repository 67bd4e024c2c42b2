#pragma once
// Test code only. The manager with the operations and the install model left empty (no game has
// a resource), for tests and benchmarks of its thread, its policies and its events.
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "base/lock/Event.h"

namespace Agent::test {

// Returns once the thread has finished the pass that is in progress (or the next one, when none
// is) with its policies: a call posted from the thread runs in the following pass. False when
// that took longer than a minute.
inline bool WaitForPass(AgentManagerImpl& manager) {
    Quillmar::Lock::EventHandle done = Quillmar::Lock::CreateAutoResetEvent();
    manager.PostToHandlerThread([&manager, done] {
        manager.PostToHandlerThread([done] { Quillmar::Lock::SignalEvent(done); });
    });
    const bool passed = Quillmar::Lock::WaitEvent(done, 60000);
    if (passed) Quillmar::Lock::CloseEvent(done);
    return passed;
}

class StubbedAgentManager : public AgentManagerImpl {
public:
    using AgentManagerImpl::AgentManagerImpl;

    void UpdateAgent() override {}
    void UpdateGame(const std::string&, bool) override {}
    void PauseUpdate(const std::string&) override {}
    void CancelUpdate(const std::string&) override {}
    void LaunchGame(const std::string&, const std::vector<std::string>&) override {}
    void LaunchGameNoArguments(const std::string&) override {}
    void StartBackfill(const std::string&, bool) override {}
    void PauseBackfill(const std::string&) override {}
    void CancelBackfill(const std::string&) override {}
    void CheckVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    void CreateShortcut(const std::string&, const std::string&) override {}
    void StopAllOperations(const std::string&) override {}
    void SubmitInstallRequest(const std::string&, const Scoped<LocalRequestInfo>&) override {}
    void SetInstallParameters(const std::string&, const ParsedData&) override {}
    void RegisterGameWithInstructions(const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&,
                                      const std::string&) override {}
    void RegisterGame(const std::string&, const std::string&) override {}
    void InstallGame(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, InstallType) override {}
    Scoped<GameResource>& FindGameResource(Scoped<GameResource>& r, const std::string&) override {
        return r;
    }
    Scoped<GameResource>& GetGameResource(Scoped<GameResource>& r, const std::string&) override {
        return r;
    }
};

}  // namespace Agent::test
