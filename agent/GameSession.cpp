/*
 * Turns the agent's game-session reply into session objects, skipping members that do not describe
 * a usable process rather than failing the whole reply.
 */
#include "agent/GameSession.h"

#include <cmath>
#include <limits>

#include "json/Lookup.h"

namespace Agent {

std::vector<Scoped<GameSession>> ReadGameSessions(const json::Object& reply) {
    std::vector<Scoped<GameSession>> sessions;
    for (const json::Object::Member& member : reply) {
        if (!member.element.Is<json::Object>()) continue;
        const json::Object& item = member.element.ConstCast<json::Object>();
        const auto pid = item.Find("pid");
        if (pid == item.End() || !pid->element.Is<json::Number>()) continue;
        // A pid beyond int, or no number at all, is no process of this machine.
        const double value = pid->element.ConstCast<json::Number>().Value();
        // The range is checked before the cast, because converting a double that int32_t cannot
        // hold is undefined behaviour.
        if (!std::isfinite(value) || value < 1 || value > std::numeric_limits<int32_t>::max()) {
            continue;
        }
        Scoped<GameSession> session(new GameSession);
        session->pid = static_cast<int32_t>(value);
        json::TryGetString(item, "launch_path", session->launchPath);
        std::string arguments;
        // The text stays one argument, unsplit: "-a -b" gives one entry, and a missing text leaves
        // the list empty.
        if (json::TryGetString(item, "launch_arguments", arguments)) {
            session->launchArguments.push_back(std::move(arguments));
        }
        sessions.push_back(std::move(session));
    }
    return sessions;
}

}  // namespace Agent
