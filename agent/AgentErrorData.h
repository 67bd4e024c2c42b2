#pragma once
#include <map>
#include <string>

namespace Agent {

// The target of errors that belong to no game or operation.
inline constexpr char kSystemTarget[] = "__system__";
// The target of errors of the agent connection itself.
inline constexpr char kAgentTarget[] = "agent";

// What every error callback carries.
struct AgentErrorData {
    // The uid of the game or operation the error belongs to, or one of the targets above.
    std::string target = kSystemTarget;
    // An "AGT" catalog code (AgentErrors.h).
    int code = 0;
    // Values for the catalog text's placeholders ("error_details" of the agent, "filename",
    // "error_message").
    std::map<std::string, std::string> details;
    // The agent's own message text, when it gave one.
    std::string message;
    // For errors of an install or update: whether the agent already knew the game when the
    // error came. True for every other error.
    bool flag = true;

    bool operator==(const AgentErrorData&) const = default;
};

}  // namespace Agent
