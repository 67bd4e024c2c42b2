#pragma once
#include <string>
#include <vector>

#include "agent/BaseMessage.h"

namespace Agent {

class AgentManager;

// GET "/game": the games the agent lists. Each listed game gets its resource, whose path
// becomes the game's "link"; the runner then reports the uids through OnGamesList.
class GameListMessage : public BaseMessage {
public:
    // The manager holds the policy that runs this message, so it outlives it.
    explicit GameListMessage(AgentManager& manager) : manager_(manager) {}

    const char* Path() const override { return "/game"; }
    // Members other than "client" whose value is an object with a string "link", in document
    // order; the others are left out.
    void OnResult(int status, const json::Object& reply) override;
    MessageNotifyKind NotifyKind() const override { return kNotifyGamesList; }
    void Notify(AgentEvents* /*events*/) override {}
    const std::vector<std::string>& GamesList() const override { return uids_; }

private:
    AgentManager& manager_;
    std::vector<std::string> uids_;
};

}  // namespace Agent
