#pragma once
#include "agent/BaseMessage.h"

namespace Agent {

class GameOperations;
class GameResource;

// With the merge's flags (GameReportFlags): the agent knew the game and knows it no more.
inline constexpr int kGameReportNoLongerKnown = 8;

// GET on a game's path: the game document merged into the resource. The resource owns the
// policy that runs this message, and the operations it names; both outlive the message's runs,
// and holding the resource here would keep it alive through its own policy.
class GameMessage : public BaseMessage {
public:
    GameMessage(GameResource& resource, GameOperations& operations)
        : resource_(resource), operations_(operations) {}

    const char* Path() const override;
    void Begin() override;
    void OnResult(int status, const json::Object& reply) override;
    MessageNotifyKind NotifyKind() const override { return kNotifyMessage; }
    // In flag order: OnGameData, OnPlayableChanged, OnGameEvent, OnGameReported.
    void Notify(AgentEvents* events) override;
    // The agent has no such game: the resource's server data starts over from the defaults.
    void OnNotFound() override;
    // Only the first 400 or 405 of the message's whole life is sent again.
    bool RetryBadRequest() override;

    // The GameReportFlags of the last reply, with kGameReportNoLongerKnown.
    int ChangeFlags() const { return flags_; }

private:
    // Notify when anything changed, else done.
    void MoveOn();

    GameResource& resource_;
    GameOperations& operations_;
    int flags_ = 0;
    int badRequests_ = 0;  // never reset
};

}  // namespace Agent
