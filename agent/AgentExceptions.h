#pragma once
#include <exception>
#include <string>
#include <utility>

namespace Agent {

// The agent could not be reached and could not be started. Carries the path of the agent
// executable that failed to start or to answer, or the last place looked at when none was
// found. Thrown by the agent server and caught inside the agent client: it never reaches the
// application, which learns of it as an OnAgentError.
class AgentLaunchException : public std::exception {
public:
    explicit AgentLaunchException(std::string path)
        : path_(std::move(path)), what_("agent not reachable: " + path_) {}

    const std::string& Path() const { return path_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string path_;
    std::string what_;
};

}  // namespace Agent
