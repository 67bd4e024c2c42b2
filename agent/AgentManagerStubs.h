#pragma once
// Test code only. The manager with the operations and the install model left empty (no game has
// a resource), for tests and benchmarks of its thread, its policies and its events.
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
