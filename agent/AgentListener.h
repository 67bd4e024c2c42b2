#pragma once
#include <string>
#include <vector>

#include "agent/AgentEnums.h"
#include "agent/AgentErrorData.h"
#include "agent/AgentTypes.h"
#include "agent/Scoped.h"

namespace Agent {

// What the application hears from the agent client. Every call comes on the client's "Policy
// Handler Thread", except that OnAgentError may also come on a thread that asked for the
// agent's version or session. Every slot does nothing by default, so an implementation
// overrides only what it needs. uid names a game ("velmora" is the desktop application).
class AgentListener {
public:
    virtual ~AgentListener() = default;

    // Every game of the first games list has reported its data once.
    virtual void OnInitialGamesReported() {}
    // A status the agent reported for a registration (1008: being registered).
    virtual void OnStatusCode(const std::string& /*uid*/, int /*status*/) {}
    // An error of an operation, of a request or of the agent connection.
    virtual void OnAgentError(const AgentErrorData& /*error*/) {}
    // The error with that code is no longer reported for the game.
    virtual void OnAgentErrorCleared(const std::string& /*uid*/, int /*code*/) {}
    // The agent accepted the install form the client posted.
    virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
    // New progress of an install or update.
    virtual void OnProgress(const std::string& /*uid*/,
                            const Scoped<InstallProgressInfo>& /*progress*/) {}
    // An operation became active or ended.
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/,
                                   OperationStatus /*status*/) {}
    // The agent's list of games.
    virtual void OnGamesList(const std::vector<std::string>& /*uids*/) {}
    // New data about a game.
    virtual void OnGameData(const std::string& /*uid*/, const Scoped<GameData>& /*data*/) {}
    // A game the agent knew is no longer known to it.
    virtual void OnGameEvent(const std::string& /*uid*/) {}
    // A finished version check found the game not playable; the text is its current version.
    virtual void OnGameText(const std::string& /*uid*/, const std::string& /*text*/) {}
    // An active install or update first reached a state that shows real work. freshInstall:
    // the agent did not know the game when the operation began.
    virtual void OnProgressStateReached(const std::string& /*uid*/, bool /*freshInstall*/) {}
    // An install or update finished.
    virtual void OnOperationCompleted(const std::string& /*uid*/, bool /*freshInstall*/) {}
    // An install or update was ended by an error the agent reported.
    virtual void OnGameFlag(const std::string& /*uid*/, bool /*freshInstall*/) {}
    virtual void OnState1002Entered(const std::string& /*uid*/) {}
    virtual void OnState1002Left(const std::string& /*uid*/) {}
    virtual void OnBackfillStarted(const std::string& /*uid*/) {}
    virtual void OnBackfillCompleted(const std::string& /*uid*/) {}
    // The game's playable value changed.
    virtual void OnPlayableChanged(const std::string& /*uid*/) {}
    // The desktop application's install or update finished, at this version.
    virtual void OnDesktopAppCompleted(const std::string& /*uid*/, const std::string& /*version*/) {
    }
    virtual void OnBackfillProgress(const std::string& /*uid*/,
                                    const Scoped<InstallProgressInfo>& /*progress*/) {}
};

}  // namespace Agent
