#pragma once
// Test code only. The manager with the operations, the install model and the events to
// listeners left empty, for tests and benchmarks of its thread and policies.
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentManagerImpl.h"

namespace Agent::test {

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
    bool RegisterInstallContext(InstallContext*) override { return false; }
    void UnregisterInstallContext(InstallContext*) override {}
    void InstallGame(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, InstallType) override {}
    Scoped<GameResource>& FindGameResource(Scoped<GameResource>& r, const std::string&) override {
        return r;
    }
    Scoped<GameResource>& GetGameResource(Scoped<GameResource>& r, const std::string&) override {
        return r;
    }

    void OnAgentError(const AgentErrorData&) override {}
    void OnStatusCode(const std::string&, int) override {}
    void OnAgentErrorCleared(const std::string&, int) override {}
    void OnProgress(const std::string&, const Scoped<InstallProgressInfo>&, bool) override {}
    void OnGameData(const std::string&, const Scoped<GameData>&) override {}
    void OnPlayableChanged(const std::string&) override {}
    void OnGameText(const std::string&, const std::string&) override {}
    void OnInstallFormAccepted(const std::string&) override {}
    void OnOperationStatus(const std::string&, AgentOpType, OperationStatus) override {}
    void OnProgressStateReached(const std::string&, bool) override {}
    void OnOperationCompleted(const std::string&, const std::string&, bool) override {}
    void OnGameFlag(const std::string&, bool) override {}
    void OnState1002Entered(const std::string&) override {}
    void OnState1002Left(const std::string&) override {}
    void OnBackfillStarted(const std::string&) override {}
    void OnBackfillCompleted(const std::string&) override {}
    void OnInstallForm(const std::string&, const Scoped<InstallForm>&) override {}
    void OnInstallReset(const std::string&) override {}
    void OnGameEvent(const std::string&) override {}
    void OnGamesList(const std::vector<std::string>&) override {}
    void OnGameReported(const std::string&) override {}
};

}  // namespace Agent::test
