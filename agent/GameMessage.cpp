/*
 * Turns a game's reply, or a 404 for it, into flags for what changed. The flags decide whether the
 * message goes on to notify or is done, and then which events Notify raises. Begin clears them, so
 * Notify has to come before the next run.
 */
#include "agent/GameMessage.h"

#include "agent/AgentEvents.h"
#include "agent/InstallModel.h"

namespace Agent {

const char* GameMessage::Path() const {
    return resource_.Path().c_str();
}

void GameMessage::Begin() {
    flags_ = 0;
    BaseMessage::Begin();
}

void GameMessage::OnResult(int /*status*/, const json::Object& reply) {
    const GameDocument document = ReadGameDocument(reply);
    flags_ = MergeGameDocument(resource_, document, operations_);
    MoveOn();
}

void GameMessage::OnNotFound() {
    GameData& data = *resource_.Data();
    // Read before SetServer, since the fresh record always says unknown.
    const bool wasKnown = data.ServerSnapshot().known;
    Scoped<ServerData> fresh(new ServerData);
    fresh->changed = true;
    data.SetServer(fresh);
    flags_ = 0;
    if (resource_.TakeFirstReport()) flags_ |= kGameReportFirst;
    if (wasKnown) flags_ |= kGameReportNoLongerKnown;
    MoveOn();
}

void GameMessage::MoveOn() {
    SetState(flags_ != 0 ? kMessageNotify : kMessageDone);
}

void GameMessage::Notify(AgentEvents* events) {
    if (events == nullptr) return;
    const std::string& uid = resource_.Uid();
    if (flags_ & kGameReportData) events->OnGameData(uid, resource_.Data());
    if (flags_ & kGameReportPlayable) events->OnPlayableChanged(uid);
    if (flags_ & kGameReportNoLongerKnown) events->OnGameEvent(uid);
    if (flags_ & kGameReportFirst) events->OnGameReported(uid);
}

bool GameMessage::RetryBadRequest() {
    // Counts 1, then 2, and stays there, so only the first call returns true.
    if (badRequests_ < 2) ++badRequests_;
    return badRequests_ == 1;
}

}  // namespace Agent
