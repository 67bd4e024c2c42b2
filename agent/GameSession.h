#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "agent/Scoped.h"
#include "base/lock/RefCounted.h"
#include "json/Element.h"

namespace Agent {

// A launch of a game: one waiting to be asked of the agent, or one the agent reports running.
class GameSession : public Quillmar::Lock::RefCounted {
public:
    GameSession() = default;
    explicit GameSession(std::vector<std::string> arguments)
        : launchArguments(std::move(arguments)) {}

    int32_t pid = 0;
    bool run64bit = false;  // nothing sets it; it would add "run64bit" to the launch
    std::string launchPath;
    std::vector<std::string> launchArguments;
};

// The running sessions of a game-session reply: every member that is an object with an integer
// "pid" of at least 1, with its "launch_path" and its "launch_arguments" text as one argument.
std::vector<Scoped<GameSession>> ReadGameSessions(const json::Object& reply);

}  // namespace Agent
