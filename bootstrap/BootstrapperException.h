#pragma once
#include <exception>
#include <map>
#include <ostream>
#include <string>

// The exceptions of the application layers. Every failure the user sees is one of them: a
// numeric code of the "BTS" catalog and the values of its text's placeholders.
namespace Bootstrapper {

// Placeholder name -> value, in byte-wise key order.
using ErrorDetails = std::map<std::string, std::string>;

// The "BTS" code that stands for an error the update agent reported.
inline constexpr int kAgentReportedError = 1000;

class BootstrapperException : public std::exception {
public:
    // The agent code is 0.
    explicit BootstrapperException(int code, ErrorDetails details = {});
    ~BootstrapperException() override;

    int Code() const { return code_; }
    // An "AGT" code; 0 unless Code() is kAgentReportedError.
    int AgentCode() const { return agentCode_; }
    const ErrorDetails& Details() const { return details_; }

protected:
    BootstrapperException(int code, int agentCode, ErrorDetails details);

private:
    int code_;
    int agentCode_;
    ErrorDetails details_;
};

// An error the update agent reported: code kAgentReportedError with the agent's own code.
class AgentException : public BootstrapperException {
public:
    explicit AgentException(int agentCode, ErrorDetails details = {});
};

// "{name=value,name=value}" in key order, values as they are; "{}" for no entries.
std::string FormatDetailsMap(const ErrorDetails& details);

// The log form: "AgentException(code=QLMVLMAGT...", when the code is kAgentReportedError and
// the agent code is not 0, else "BootstrapperException(code=QLMVLMBTS...", followed by
// ", details=" FormatDetailsMap ")".
std::ostream& operator<<(std::ostream& out, const BootstrapperException& e);

}  // namespace Bootstrapper
