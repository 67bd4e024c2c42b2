/*
 * Defines the calls by which messages and operations pass on what they find without knowing the
 * listeners or install contexts. AgentManagerImpl implements them and decides by event and uid who
 * is told. Every event is pure virtual, so a new one needs a body there as well. Strings, data and
 * lists arrive by reference, so a receiver that needs them later keeps copies.
 */
#pragma once
#include <string>
#include <vector>

#include "agent/AgentEnums.h"
#include "agent/AgentErrorData.h"
#include "agent/AgentTypes.h"
#include "agent/Scoped.h"

namespace Agent {

// How messages and operations report to the agent manager, which turns these events into
// listener calls. Called on the "Policy Handler Thread" only.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;

    // The subject is error.target rather than a uid parameter, since an error may belong to the
    // system or the agent connection.
    virtual void OnAgentError(const AgentErrorData& error) = 0;
    virtual void OnStatusCode(const std::string& uid, int status) = 0;
    virtual void OnAgentErrorCleared(const std::string& uid, int code) = 0;
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                            bool backfill) = 0;
    virtual void OnGameData(const std::string& uid, const Scoped<GameData>& data) = 0;
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    virtual void OnGameText(const std::string& uid, const std::string& text) = 0;
    virtual void OnInstallFormAccepted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type,
                                   OperationStatus status) = 0;
    virtual void OnProgressStateReached(const std::string& uid, bool freshInstall) = 0;
    // AgentManagerImpl passes on version for the desktop application and freshInstall for games,
    // never both.
    virtual void OnOperationCompleted(const std::string& uid, const std::string& version,
                                      bool freshInstall) = 0;
    virtual void OnGameFlag(const std::string& uid, bool freshInstall) = 0;
    virtual void OnState1002Entered(const std::string& uid) = 0;
    virtual void OnState1002Left(const std::string& uid) = 0;
    virtual void OnBackfillStarted(const std::string& uid) = 0;
    virtual void OnBackfillCompleted(const std::string& uid) = 0;
    virtual void OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void OnInstallReset(const std::string& uid) = 0;
    virtual void OnGameEvent(const std::string& uid) = 0;
    virtual void OnGamesList(const std::vector<std::string>& uids) = 0;
    // A game's resource reported for the first time.
    virtual void OnGameReported(const std::string& uid) = 0;
};

}  // namespace Agent
