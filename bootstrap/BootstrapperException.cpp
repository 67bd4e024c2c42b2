/*
 * Builds the exceptions that carry a code, an agent code and placeholder values, each through the
 * one protected constructor, and writes them as a single line for the log.
 */
#include "bootstrap/BootstrapperException.h"

#include <utility>

#include "bootstrap/ErrorTexts.h"

namespace Bootstrapper {

BootstrapperException::BootstrapperException(int code, ErrorDetails details)
    : BootstrapperException(code, 0, std::move(details)) {}

BootstrapperException::BootstrapperException(int code, int agentCode, ErrorDetails details)
    : code_(code), agentCode_(agentCode), details_(std::move(details)) {}

BootstrapperException::~BootstrapperException() = default;

AgentException::AgentException(int agentCode, ErrorDetails details)
    : BootstrapperException(kAgentReportedError, agentCode, std::move(details)) {}

std::string FormatDetailsMap(const ErrorDetails& details) {
    std::string text = "{";
    // Empty before the first entry and a comma from then on, so no comma ends up at either end of
    // the list.
    const char* separator = "";
    for (const auto& [name, value] : details) {
        text += separator;
        separator = ",";
        text += name;
        text += '=';
        text += value;
    }
    text += '}';
    return text;
}

std::ostream& operator<<(std::ostream& out, const BootstrapperException& e) {
    // AgentException(0) has the agent's code 1000 but no agent code to show, so it takes the other
    // branch.
    if (e.Code() == kAgentReportedError && e.AgentCode() != 0) {
        out << "AgentException(code=" << FormatAgentErrorCode(e.AgentCode());
    } else {
        out << "BootstrapperException(code=" << FormatBootstrapperErrorCode(e.Code());
    }
    return out << ", details=" << FormatDetailsMap(e.Details()) << ')';
}

}  // namespace Bootstrapper
