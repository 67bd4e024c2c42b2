// A game's resource: its operations and the policies that run them and the game's own message.
#include <utility>

#include "agent/GameMessage.h"
#include "agent/InstallModel.h"
#include "agent/OperationMessage.h"
#include "agent/Operations.h"

namespace Agent {
namespace {

using Quillmar::Lock::CriticalSectionLock;

// Interval of the policy that runs the game's own message; the operations' policies use
// kOnlyWhenTriggeredMs instead.
constexpr uint32_t kGameDataIntervalMs = 60000;

}  // namespace

GameResource::GameResource(std::string uid, bool gamesListDisabled)
    : GameResource(std::move(uid), nullptr, gamesListDisabled) {}

// data_ and path_ are built from the member uid_, since the parameter has been moved from, so uid_
// must be declared before both in the class.
GameResource::GameResource(std::string uid, Scoped<PolicyHandler> policies, bool gamesListDisabled)
    : uid_(std::move(uid)),
      gamesListDisabled_(gamesListDisabled),
      data_(new GameData(uid_)),
      policies_(std::move(policies)),
      path_("/game/" + uid_) {
    // Without policies, or with the games list disabled, no version operation is made here and the
    // game's own message is never scheduled.
    if (!policies_ || gamesListDisabled_) return;
    const Scoped<Operation> version = GetOperation(kOpVersion, true);
    version->SetInterval(version->AfterFinishInterval());
    version->Trigger();
    // The message refers to this resource, which holds the scheduler that holds the message.
    policies_->SetPolicy(data_->PolicyName().Text(),
                         policies_->NewPolicy(kGameDataIntervalMs,
                                              Scoped<BaseMessage>(new GameMessage(*this, *this))));
}

GameResource::~GameResource() = default;

// Only builds the operation; GetOperation files it and gives it its policy. Types without a case
// get an IgnoredOperation, so the result is never null.
Scoped<Operation> GameResource::CreateOperation(AgentOpType type, bool createdHere) const {
    switch (type) {
        case kOpInstallOrUpdate:
            return Scoped<Operation>(new InstallOperation(uid_, data_, createdHere));
        case kOpVersion:
            return Scoped<Operation>(new VersionOperation(uid_, data_, createdHere));
        case kOpGameSession:
            return Scoped<Operation>(new ExecuteOperation(uid_, createdHere));
        case kOpUninstall:
            return Scoped<Operation>(new UninstallOperation(uid_, data_, createdHere));
        case kOpDeleteInstallResource:
            return Scoped<Operation>(new DeleteInstallResourceOperation(uid_, createdHere));
        case kOpBackfill:
            return Scoped<Operation>(new BackfillOperation(uid_, data_, createdHere));
        case kOpRegister:
            return Scoped<Operation>(new RegisterOperation(uid_, data_, createdHere));
        case kOpCreateShortcut:
            return Scoped<Operation>(new CreateShortcutOperation(uid_, createdHere));
        default:
            return Scoped<Operation>(new IgnoredOperation(uid_, type));
    }
}

// Returns the operation filed under the type, or makes, files and schedules one. createdHere
// counts only when one is made; a filed operation comes back unchanged.
Scoped<Operation> GameResource::GetOperation(AgentOpType type, bool createdHere) {
    Scoped<Operation> made;
    {
        // Search and insertion share one hold of the lock, so two threads asking for the same type
        // cannot both file one.
        CriticalSectionLock hold(lock_);
        for (const Scoped<Operation>& operation : operations_) {
            if (operation->FiledType() == type) return operation;
        }
        made = CreateOperation(type, createdHere);
        made->SetPolicies(policies_.Get());
        operations_.push_back(made);
    }
    // The scheduler's lock is never taken inside the resource's.
    if (policies_) {
        policies_->SetPolicy(made->PolicyName(),
                             policies_->NewPolicy(kOnlyWhenTriggeredMs,
                                                  Scoped<BaseMessage>(new OperationMessage(made))));
    }
    return made;
}

Scoped<Operation> GameResource::FindOperation(AgentOpType type) {
    CriticalSectionLock hold(lock_);
    for (const Scoped<Operation>& operation : operations_) {
        if (operation->FiledType() == type) return operation;
    }
    return nullptr;
}

// Returns a copy of the list, so callers can stop operations without holding lock_; operations
// filed later are not in it.
std::vector<Scoped<Operation>> GameResource::Operations() {
    CriticalSectionLock hold(lock_);
    return operations_;
}

void GameResource::StopOperations() {
    for (const Scoped<Operation>& operation : Operations()) {
        if (!operation->KeepRunning()) operation->Stop();
    }
}

// Unlike StopOperations, this does not ask KeepRunning: a listed type is stopped regardless.
void GameResource::StopOperationsOfTypes(const std::vector<AgentOpType>& types) {
    for (const Scoped<Operation>& operation : Operations()) {
        for (AgentOpType type : types) {
            if (operation->FiledType() == type) operation->Stop();
        }
    }
}

// True only when the path changed: a first poll with "/install/vsm" stores it and returns true,
// and the same path again returns false. An unknown name returns false before any operation is
// made.
bool GameResource::PollOperationAt(const std::string& name, const std::string& path) {
    const AgentOpType type = OperationTypeFromName(name);
    if (type == kOpNone) return false;
    const Scoped<Operation> operation = GetOperation(type, false);
    if (operation->ResourcePath() == path) return false;
    operation->SetResourcePath(path);
    return true;
}

void GameResource::TriggerVersionCheck() {
    // Uses FindOperation, not GetOperation, so a resource whose constructor made no version
    // operation does not gain one here.
    if (const Scoped<Operation> version = FindOperation(kOpVersion)) version->Trigger();
}

}  // namespace Agent
