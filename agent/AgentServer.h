#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/AgentRequest.h"
#include "agent/StatusCheck.h"
#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/lock/RefCounted.h"

// Finding, starting and asking the local agent, and the connection every request goes through.
namespace Agent {

// The fixed authorization sent while the agent has given none; agents answer it with 401.
inline constexpr char kPlaceholderAuthorization[] = "11111111111111111111111111111111";
// The port when no port file says otherwise.
inline constexpr int kDefaultAgentPort = 1119;

// The waits of a connection; tests shorten them.
struct ConnectTimings {
    uint32_t runningTimeoutMs = 30000;  // the attempt when an agent already runs
    uint32_t windowMs = 30000;          // how long a started agent is given to answer
    uint32_t firstTimeoutMs = 1000;     // the first attempt after the start; doubles; the least
    uint32_t pauseMs = 100;             // between attempts, and after the start
    uint32_t farewellTimeoutMs = 2000;  // Shutdown's DELETE
};

// "beta" 3, "ptr" 4, "default" 1 (letter case ignored), any other name 2.
int BranchCodeFromName(std::string_view name);

// The locale a started agent gets: 2-16 of [A-Za-z0-9_-], else "enUS".
std::string SafeAgentLocale(std::string_view locale);
// The session a started agent gets: printable ASCII only (else none at all), cut to 31 bytes.
std::string SafeAgentSession(std::string_view session);


class AgentLauncher {
public:
    // agentFolder: a folder named explicitly (on the command line); its Agent.exe is looked
    // for first. Empty for none.
    AgentLauncher(std::string processPath, std::string locale, int branchCode,
                  std::string_view session, std::string agentFolder = {},
                  ConnectTimings timings = {});
    ~AgentLauncher();
    AgentLauncher(const AgentLauncher&) = delete;
    AgentLauncher& operator=(const AgentLauncher&) = delete;

    // Makes a connection attempt in progress give up at its next step (a status request in
    // flight included), and every later one at once. For good.
    void Cancel();
    bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Waits up to ms; false when cancelled (before or meanwhile).
    bool Pause(uint32_t ms);

    // Values of the last good status answer.
    int32_t Pid() const { return pid_; }
    const std::string& UserId() const { return userId_; }
    int Port() const { return port_; }
    const std::string& Version() const { return version_; }
    const std::string& Authorization() const { return authorization_; }
    const std::string& Session() const { return session_; }

    const std::string& ProcessPath() const { return processPath_; }
    const std::string& Locale() const { return locale_; }
    int BranchCode() const { return branchCode_; }
    const std::string& AgentFolder() const { return agentFolder_; }
    const ConnectTimings& Timings() const { return timings_; }
    const std::string& LastUrl() const { return lastUrl_; }

    // One status request with the time-out (see the .cpp); true once an answer was read.
    bool StatusAttempt(uint32_t timeoutMs);

private:
    void Take(const AgentStatus& status, int port);

    int32_t pid_ = -1;
    std::string userId_;
    int port_ = 0;
    std::string version_;
    std::string authorization_;
    std::string session_;
    std::string processPath_;
    std::string locale_;
    int branchCode_;
    std::string agentFolder_;
    int lastGoodPort_ = 0;
    std::string lastUrl_;
    ConnectTimings timings_;
    std::atomic<bool> cancelled_{false};
    Quillmar::Lock::EventHandle cancelEvent_ = nullptr;
};

// The path of Agent.exe in *path: the explicit folder's, then the one the options file names
// ("agentdir=", else "vemodir=" and "/Agent"), then the one under the "Apps/Velmora" folder
// that holds the program (or beside it), then the data folder's "Velmora/Agent". True for the
// first that is a regular file; false with *path the last candidate tried.
bool FindAgentExecutable(const AgentLauncher& launcher, std::string* path);

// The port in Agent.dat beside the agent: digits with optional trailing white space, 1-65535.
// 1119 when no agent is found or the file is missing or empty; 0 for any other content.
int ReadAgentPort(const AgentLauncher& launcher);
// The same rule over a port file's content.
int ParseAgentPort(std::string_view text);

// Starts the agent found (once it passes the trust check) with its options as separate
// arguments, then pauses. False when none is found, it is not trusted or it cannot start.
bool LaunchAgent(AgentLauncher& launcher);

// Asks a running agent, else starts one and asks it until the window ends. True once an
// answer was read.
bool ConnectToAgent(AgentLauncher& launcher);

class AgentServer : public Quillmar::Lock::RefCounted {
public:
    AgentServer(std::string_view branchName, std::string processPath, std::string locale,
                int transportMode, std::string_view session, std::string agentFolder = {},
                ConnectTimings timings = {});
    ~AgentServer() override;

    // Connected afterwards, or throws AgentLaunchException with the agent's path (the last
    // place looked at when none was found).
    void EnsureAgent();
    // Completes a request whose method, path and body are set: connects first (may throw
    // AgentLaunchException), then address, headers, pipe names and transport mode.
    void PrepareRequest(AgentRequest& request);
    // After a send that did not succeed: mode 1 becomes 0 ("Transport changed to CURL"), any
    // other becomes 1 ("Transport changed to NAMEDPIPE").
    void LogTransportChange();

    // Gives up a connection attempt in progress, for good; Shutdown does it first.
    void CancelConnect();
    // Cancels, then says goodbye (DELETE "/agent", once) to an agent this server is connected
    // to; never asks the status or starts the agent.
    void Shutdown();

    std::string GetSession();
    std::string GetVersion();
    std::string GetUserId();
    std::string GetAgentPath();
    std::string GetAuthorization();
    int32_t GetPid();
    uint16_t GetPort();
    int GetTransportMode();
    bool IsConnected();
    // False makes the next EnsureAgent ask the agent's status again.
    void SetConnected(bool connected);

    AgentLauncher& Launcher() { return *launcher_; }

private:
    std::unique_ptr<AgentLauncher> launcher_;
    std::string authorization_;
    std::string agentPath_;
    std::string session_;
    uint16_t port_ = 0;
    int32_t pid_ = -1;
    std::string userId_;
    bool connected_ = false;
    int transportMode_;
    Quillmar::Lock::CriticalSection lock_;
};

}  // namespace Agent
