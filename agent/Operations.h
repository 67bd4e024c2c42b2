#pragma once
// The kinds of operation, one per family of the agent's operation endpoints.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/AgentEnums.h"
#include "agent/GameSession.h"
#include "agent/InstallModel.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

inline constexpr char kAgentUpdateUid[] = "quillmar_update_agent";

// A name the agent uses for work the client does not follow: done from the start.
class IgnoredOperation : public Operation {
public:
    // type is the one of the agent's name.
    IgnoredOperation(std::string uid, AgentOpType type);
    AgentOpType FiledType() const override { return type_; }
    const char* Name() const override { return "Ignored"; }
    const char* KindPath() const override { return ""; }
    void Notify(AgentEvents*) override {}

private:
    const AgentOpType type_;
};

// An install of a game the agent does not know ("/install", with instructions), or an update
// of one it knows ("/update").
class InstallOperation : public Operation {
public:
    InstallOperation(std::string uid, Scoped<GameData> data, bool createdHere);

    AgentOpType TypeId() const override { return kOpInstallOrUpdate; }
    const char* Name() const override { return "Update"; }
    const char* KindPath() const override { return AgentKnowsGame() ? "/update" : "/install"; }

    bool ConsumeAgentError(AgentEvents* events, const json::Object& reply, int code) override;
    void OnCreateResult(int status, const json::Object& reply) override;
    void OnPollOnceResult(int status, const json::Object& reply) override;
    void OnFormResult(int status, const json::Object& reply) override;
    void OnPollResult(int status, const json::Object& reply) override;
    void OnStopResult(int status, const json::Object& reply) override;
    void BuildCreate(AgentRequest& request) override;
    void BuildForm(AgentRequest& request) override;
    int Begin() override;
    void Notify(AgentEvents* events) override;
    // Also sets the after-finishing interval and starts the progress over.
    void Finish() override;

    // UpdateGame and InstallGame: a finished install starts over, a stopping one polls again, one
    // waiting for its form is asked again.
    void StartInstall();
    // InstallGame's instructions; a patch URL also makes the operation due.
    void SetInstructions(const std::string& patchUrl, const std::string& product,
                         const std::string& datasetEntry, const std::string& spare,
                         InstallType type);

    const Scoped<GameData>& Data() const { return data_; }
    const Scoped<InstallForm>& Form() const { return form_; }
    const Scoped<InstallProgressInfo>& Progress() const { return progress_; }
    const std::string& PatchUrl() const { return patchUrl_; }
    bool FreshInstall() const { return freshInstall_; }

protected:
    bool AgentKnowsGame() const { return data_->ServerSnapshot().known; }
    void ReadForm(const json::Object& reply);
    void ReadProgress(const json::Object& reply);
    void TriggerGameData();

private:
    Scoped<GameData> data_;
    // Replaced, never edited, once handed to listeners.
    Scoped<InstallForm> form_;
    Scoped<InstallProgressInfo> progress_;
    std::string patchUrl_;
    std::string product_;
    bool in1002_ = false;
    OperationStatus statusReported_ = kOperationEnded;
    int pendingPoll_ = 0;  // kOpStatePolling: the next run polls
    InstallType installType_ = kInstallDownload;
    bool encrypted_ = false;  // nothing sets it; it would add "encrypted" to the dataset
    bool reachedReported_ = false;
    std::string datasetEntry_;
    std::string spare_;
    bool freshInstall_;
};

// The agent's own update: learnt from the start, so its first run polls "/agent".
class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    const char* KindPath() const override { return "/agent"; }
    uint32_t AfterFinishInterval() const override { return 300000; }
};

class VersionOperation : public Operation {
public:
    VersionOperation(std::string uid, Scoped<GameData> data, bool createdHere);

    AgentOpType TypeId() const override { return kOpVersion; }
    const char* Name() const override { return "Version"; }
    const char* KindPath() const override { return "/version"; }
    uint32_t AfterFinishInterval() const override { return 3600000; }

    bool ConsumeAgentError(AgentEvents* events, const json::Object& reply, int code) override;
    void OnCreateResult(int status, const json::Object& reply) override;
    void OnPollResult(int status, const json::Object& reply) override;
    int Begin() override;
    void Notify(AgentEvents* events) override;

    // CheckVersion and LaunchGame.
    void StartCheck();

private:
    Scoped<GameData> data_;
};

// Launches of a game ("gamesession") and the sessions the agent reports running.
class ExecuteOperation : public Operation {
public:
    ExecuteOperation(std::string uid, bool createdHere);

    AgentOpType TypeId() const override { return kOpGameSession; }
    const char* Name() const override { return "Execute"; }
    const char* KindPath() const override { return "/gamesession"; }

    int OnNotFound() override;
    void OnCreateResult(int status, const json::Object& reply) override;
    void OnPollOnceResult(int status, const json::Object& reply) override;
    void OnPollResult(int status, const json::Object& reply) override;
    void BuildCreate(AgentRequest& request) override;
    void Notify(AgentEvents* events) override;

    // Queues the launch; the next run asks the agent for it.
    void QueueLaunch(Scoped<GameSession> session);
    const std::vector<Scoped<GameSession>>& Sessions() const { return sessions_; }

private:
    std::vector<Scoped<GameSession>> sessions_;
    std::deque<Scoped<GameSession>> pending_;
};

class UninstallOperation : public Operation {
public:
    UninstallOperation(std::string uid, Scoped<GameData> data, bool createdHere);

    AgentOpType TypeId() const override { return kOpUninstall; }
    const char* Name() const override { return "Uninstall"; }
    const char* KindPath() const override { return "/game"; }

    // The agent has no such game: nothing is left to uninstall.
    int OnNotFound() override;
    void OnCreateResult(int status, const json::Object& reply) override;
    void OnPollResult(int status, const json::Object& reply) override;
    void BuildCreate(AgentRequest& request) override;
    // Uninstalled sends nothing more.
    int Begin() override;
    void Notify(AgentEvents* events) override;

private:
    void ForgetGame();

    Scoped<GameData> data_;
    const std::string gamePath_;
};

class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(std::string uid, bool createdHere);

    AgentOpType TypeId() const override { return kOpDeleteInstallResource; }
    const char* Name() const override { return "delinstallres"; }
    const char* KindPath() const override { return "/install"; }

    int OnNotFound() override { return kMessageDone; }
    void BuildCreate(AgentRequest& request) override;
    void Notify(AgentEvents*) override {}

private:
    const std::string installPath_;
};

// A background download.
class BackfillOperation : public Operation {
public:
    BackfillOperation(std::string uid, Scoped<GameData> data, bool createdHere);

    AgentOpType TypeId() const override { return kOpBackfill; }
    const char* Name() const override { return "backfill"; }
    const char* KindPath() const override { return "/backfill"; }

    bool ConsumeAgentError(AgentEvents* events, const json::Object& reply, int code) override;
    // A resource to resume that the agent no longer has is made anew.
    int OnNotFound() override;
    void OnCreateResult(int status, const json::Object& reply) override;
    void OnPollResult(int status, const json::Object& reply) override;
    // After an error, the held resource is resumed instead of a new one made.
    void BuildCreate(AgentRequest& request) override;
    int Begin() override;
    void Notify(AgentEvents* events) override;

    // StartBackfill.
    void StartBackfill(bool backgroundDownload);
    const Scoped<InstallProgressInfo>& Progress() const { return progress_; }

private:
    Scoped<GameData> data_;
    Scoped<InstallProgressInfo> progress_;
    OperationStatus statusReported_ = kOperationEnded;
    bool backgroundDownload_ = false;
};

class RegisterOperation : public Operation {
public:
    RegisterOperation(std::string uid, Scoped<GameData> data, bool createdHere);

    AgentOpType TypeId() const override { return kOpRegister; }
    const char* Name() const override { return "Register"; }
    const char* KindPath() const override { return "/register"; }

    bool ConsumeAgentError(AgentEvents* events, const json::Object& reply, int code) override;
    void OnCreateResult(int status, const json::Object& reply) override;
    void OnPollOnceResult(int status, const json::Object& reply) override;
    void OnPollResult(int status, const json::Object& reply) override;
    void BuildCreate(AgentRequest& request) override;
    int Begin() override;
    void Notify(AgentEvents* events) override;

    // The registration to make next, and due now. Instructions that are no JSON object end
    // the registration (logged) at its next run.
    void TakeInstructions(InstructionsDataType type, const std::string& instructions, bool addUid);
    const std::string& ResultUri() const { return resultUri_; }
    int RegistrationStatus() const { return registrationStatus_; }

private:
    void TakeResult(const json::Object& reply);

    std::string instructionsUrl_;
    std::string instructions_;
    std::string resultUri_;
    bool addUid_ = false;
    bool badInstructions_ = false;
    Scoped<GameData> data_;
    int registrationStatus_ = 0;
};

class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(std::string uid, bool createdHere);

    AgentOpType TypeId() const override { return kOpCreateShortcut; }
    const char* Name() const override { return "CreateShortcut"; }
    const char* KindPath() const override { return "/createshortcut"; }

    void BuildCreate(AgentRequest& request) override;
    int Begin() override;
    void Notify(AgentEvents*) override {}

    void SetTitle(std::string title) { title_ = std::move(title); }

private:
    std::string title_;
};

}  // namespace Agent
