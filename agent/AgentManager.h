#pragma once
#include <string>
#include <vector>

#include "agent/AgentEnums.h"
#include "agent/AgentListener.h"
#include "agent/AgentTypes.h"
#include "agent/ListenerRegistry.h"
#include "agent/Scoped.h"

namespace Agent {

class InstallContext;

// The commands the application gives the agent client. Listeners are added before Start and
// removed after Stop; results come back as AgentListener calls on the "Policy Handler
// Thread". uid names a game: "velmora" is the desktop application and
// "quillmar_update_agent" the agent itself.
class AgentManager : public ListenerRegistry<AgentListener> {
public:
    // Registers the games-list policy (unless disabled) and starts the "Policy Handler Thread".
    virtual void Start() = 0;
    // Stops and joins the thread, then shuts the agent connection down.
    virtual void Stop() = 0;
    // Makes the games-list policy due now.
    virtual void RefreshGames() = 0;
    // Creates the agent's own update operation once and makes it due.
    virtual void UpdateAgent() = 0;
    virtual void UpdateGame(const std::string& uid, bool stopOtherGames) = 0;
    virtual void PauseUpdate(const std::string& uid) = 0;
    virtual void CancelUpdate(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
    virtual void LaunchGameNoArguments(const std::string& uid) = 0;
    virtual void StartBackfill(const std::string& uid, bool backgroundDownload) = 0;
    virtual void PauseBackfill(const std::string& uid) = 0;
    virtual void CancelBackfill(const std::string& uid) = 0;
    virtual void CheckVersion(const std::string& uid) = 0;
    // The uninstall, and the deletion of the install resource after it.
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void StopAllOperations(const std::string& uid) = 0;
    // Hands a (new version of the) install request to the game's install operation.
    virtual void SubmitInstallRequest(const std::string& uid,
                                      const Scoped<LocalRequestInfo>& request) = 0;
    // Merges install parameters into the game's request.
    virtual void SetInstallParameters(const std::string& uid, const ParsedData& parameters) = 0;
    // Tells the agent, once, to opt in to (or out of) beta feedback.
    virtual void SetBetaOptIn(bool optIn) = 0;
    // Registers a game with instructions built from the five texts.
    virtual void RegisterGameWithInstructions(const std::string& product,
                                              const std::string& patchUrl,
                                              const std::string& localeHint,
                                              const std::string& regionHint,
                                              const std::string& installDirectory,
                                              const std::string& uid) = 0;
    // Registers a game with a JSON body the caller built.
    virtual void RegisterGame(const std::string& uid, const std::string& body) = 0;
    // Files the context under its uid and starts its install; false when another busy context
    // holds the uid.
    virtual bool RegisterInstallContext(InstallContext* context) = 0;
    // Removes the context when it is the one filed under its uid.
    virtual void UnregisterInstallContext(InstallContext* context) = 0;
    // Starts the install-or-update operation with these instructions; spare is kept with the
    // operation and sent nowhere.
    virtual void InstallGame(const std::string& uid, const std::string& patchUrl,
                             const std::string& product, const std::string& datasetEntry,
                             const std::string& spare, InstallType type) = 0;
    // The existing resource, or null.
    virtual Scoped<GameResource>& FindGameResource(Scoped<GameResource>& resource,
                                                   const std::string& uid) = 0;
    // The resource, created when missing.
    virtual Scoped<GameResource>& GetGameResource(Scoped<GameResource>& resource,
                                                  const std::string& uid) = 0;
    // Asks the agent for its status again and gives the version it reported.
    virtual std::string& GetAgentVersion(std::string& version) = 0;
    // Asks the agent for its status again and gives its session text.
    virtual std::string& GetAgentSession(std::string& session) = 0;
    // The agent's user id as last reported; does not connect.
    virtual std::string& GetAgentUserId(std::string& userId) = 0;
    // Disables the games-list policy and the deletion of install resources after uninstalls.
    virtual void SetGamesListDisabled(bool disabled) = 0;
};

}  // namespace Agent
