/*
 * Connects to the local agent, starting it when needed, and stamps outgoing requests with its port
 * and token. AgentLauncher carries the state of one connection: ConnectToAgent asks a running
 * agent for its status, or launches one and keeps asking until a time window closes. AgentServer
 * guards its own copy of the results with lock_, and EnsureAgent fills that copy once per
 * connection for PrepareRequest and the getters. EnsureAgent holds the lock while it connects, so
 * cancelling goes past the lock, and Shutdown cancels before it waits for it.
 */
#include "agent/AgentServer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <fstream>
#include <vector>

#include "agent/AgentExceptions.h"
#include "applog/EntryStream.h"
#include "base/file/File.h"
#include "base/file/TrustedFile.h"
#include "base/process/Process.h"
#include "base/string/Path.h"
#include "base/string/String.h"
#include "base/system/System.h"
#include "base/time/Time.h"

namespace Agent {
namespace {

// Paths from the options file that do not fit a path buffer are refused, never cut.
constexpr size_t kMaxFolderLength = 259;
// A port file is a few digits; anything far longer is no port.
constexpr std::streamsize kMaxPortFile = 4096;

// The level is pasted behind the namespace, so callers write just kError or kInfo.
#define AGENT_LOG(level) VEMO_LOG(vemo::log::kMainSource, vemo::log::level)

bool IsRegularFile(const std::string& path) {
    return Quillmar::File::IsRegularFile(path.c_str());
}

std::string Join(const std::string& base, const char* rel) {
    std::string out;
    Quillmar::String::PathJoinToString(base.c_str(), rel, out);
    return out;
}

// The value of the first line "key=value" of an options text; empty when there is none.
std::string OptionValue(std::string_view text, std::string_view key) {
    size_t at = 0;
    while (at < text.size()) {
        // Either character ends a line, so "\r\n" gives an extra empty line between the two, which
        // cannot match a key.
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        // The key is passed with its "=", and the rest of the line is returned as it is, spaces
        // included.
        if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
        at = end + 1;
    }
    return {};
}

// The folder the options file names for the agent; empty when it names none (or one too long).
std::string OptionsFileAgentFolder(const std::string& processPath) {
    std::string text;
    const std::string path = Quillmar::File::OptionsFilePath(processPath);
    // A file that is missing or refused counts as one that names no folder, and the search goes on
    // elsewhere.
    if (Quillmar::File::ReadTrustedOptionsFile(path, &text) != Quillmar::File::OptionsFileResult::kRead) {
        return {};
    }
    std::string folder = OptionValue(text, "agentdir=");
    // "agentdir=" names the agent's folder itself and wins. "vemodir=" names the folder above it,
    // so "vemodir=/opt/v" gives "/opt/v/Agent".
    if (folder.empty()) {
        folder = OptionValue(text, "vemodir=");
        if (!folder.empty()) folder += "/Agent";
    }
    // The length is checked after "/Agent" was added, so a "vemodir=" value may have at most 253
    // characters.
    if (folder.size() > kMaxFolderLength) {
        AGENT_LOG(kWarning) << "Agent folder in " << path << " is too long; not used";
        return {};
    }
    return folder;
}

// The folder under which the program's "Apps/Velmora" lies: the program's folder cut where
// "/Apps/Velmora/" begins, or the program's folder itself.
std::string ProgramBase(const std::string& processPath) {
    std::string folder = processPath;
    // The path may name the program or already its folder; only for a file is the last part cut
    // off. A bare file name leaves an empty folder.
    if (IsRegularFile(processPath)) {
        const size_t slash = processPath.find_last_of("/\\");
        folder = slash == std::string::npos ? std::string() : processPath.substr(0, slash);
    }
    std::replace(folder.begin(), folder.end(), '\\', '/');
    // With a separator at the end, a program right inside Apps/Velmora is found as well.
    const std::string probe = folder + "/";
    const char* found = Quillmar::String::FindI(static_cast<ptrdiff_t>(probe.size()), probe.c_str(),
                                                "/Apps/Velmora/");
    // The probe is the folder plus one character, so an offset in it fits the folder too. For
    // "/home/u/Apps/Velmora/Bin" the match begins at 7 and leaves "/home/u".
    if (found != nullptr) folder.resize(static_cast<size_t>(found - probe.c_str()));
    return folder;
}

bool IsLocaleChar(char c) {
    // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

}  // namespace

// LaunchAgent turns the code into a command-line switch. Any unknown name, the empty one included,
// gives 2 and so the retail switch, while "default" gives 1, for which no switch is passed.
int BranchCodeFromName(std::string_view name) {
    auto is = [name](std::string_view other) {
        // Sizes are compared first, as EqualNI gets a single length for both texts and a
        // string_view has no terminator to stop at.
        return name.size() == other.size() &&
               Quillmar::String::EqualNI(name.data(), other.data(), name.size());
    };
    if (is("beta")) return 3;
    if (is("ptr")) return 4;
    if (is("default")) return 1;
    return 2;
}

// The result goes into an option of the agent's command line. "en_US" passes unchanged, while "e",
// "en US" or anything above 16 characters becomes "enUS".
std::string SafeAgentLocale(std::string_view locale) {
    const bool safe = locale.size() >= 2 && locale.size() <= 16 &&
                      std::all_of(locale.begin(), locale.end(), IsLocaleChar);
    return safe ? std::string(locale) : std::string("enUS");
}

// Accepts the bytes 0x20 to 0x7E. The whole text is checked before it is cut, so one bad character
// beyond the length limit still empties the result.
std::string SafeAgentSession(std::string_view session) {
    const bool printable = std::all_of(session.begin(), session.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!printable) return {};
    return std::string(session.substr(0, kMaxSessionLength));
}

// --- the launcher ---------------------------------------------------------------------------

AgentLauncher::AgentLauncher(std::string processPath, std::string locale, int branchCode,
                             std::string_view session, std::string agentFolder,
                             ConnectTimings timings)
    : session_(SafeAgentSession(session)),
      processPath_(std::move(processPath)),
      locale_(std::move(locale)),
      branchCode_(branchCode),
      agentFolder_(std::move(agentFolder)),
      timings_(timings),
      cancelEvent_(Quillmar::Lock::CreateAutoResetEvent()) {
    // An empty result from a text that was not empty means that SafeAgentSession refused it.
    if (session_.empty() && !session.empty()) {
        AGENT_LOG(kWarning) << "Session text holds characters an agent option cannot; not passed";
    }
}

// Pause and Cancel use the event, so no thread may still be in either of them when the launcher
// goes.
AgentLauncher::~AgentLauncher() {
    Quillmar::Lock::CloseEvent(cancelEvent_);
}

// The flag is set before the event, so a waiter woken by the event already finds it set. Nothing
// here clears it again: a cancelled launcher stays cancelled.
void AgentLauncher::Cancel() {
    cancelled_.store(true, std::memory_order_release);
    Quillmar::Lock::SignalEvent(cancelEvent_);
}

// Returns true when the caller may go on, which is after the full time, and false as soon as the
// launcher is cancelled.
bool AgentLauncher::Pause(uint32_t ms) {
    if (IsCancelled()) return false;
    if (Quillmar::Lock::WaitEvent(cancelEvent_, ms)) {
        // Whoever else waits on the event is to wake as well.
        Quillmar::Lock::SignalEvent(cancelEvent_);
    }
    return !IsCancelled();
}

// The pid and version are replaced each time. The user id, token and session keep their earlier
// values when the status leaves them out.
void AgentLauncher::Take(const AgentStatus& status, int port) {
    pid_ = status.pid;
    version_ = status.version;
    if (status.userId) userId_ = *status.userId;
    if (status.authorization) authorization_ = *status.authorization;
    if (status.session) session_ = *status.session;
    port_ = port;
    lastGoodPort_ = port;
}

// The port that answered last is asked first; when it does not answer, the port file is read
// again, and a port that changed is asked as well.
bool AgentLauncher::StatusAttempt(uint32_t timeoutMs) {
    if (IsCancelled()) return false;
    const int last = lastGoodPort_;
    // The port is forgotten until Take stores it again. After a failure the next attempt therefore
    // goes straight to the port file.
    lastGoodPort_ = 0;
    AgentStatus status;
    if (last != 0) {
        if (RequestAgentStatus(lastUrl_, static_cast<uint16_t>(last), timeoutMs, &cancelled_,
                               &status)) {
            Take(status, last);
            return true;
        }
        if (IsCancelled()) return false;
    }
    const int port = ReadAgentPort(*this);
    // The file still names the port that has just failed, and asking it again would only spend
    // another timeout.
    if (last != 0 && port == last) return false;
    lastUrl_ = "http://127.0.0.1:" + std::to_string(port) + "/agent";
    // Cleared so that nothing the first request may have left behind is taken as part of the
    // second answer.
    status = AgentStatus();
    // ReadAgentPort gives 0 for a file without a usable port. Each of the two possible requests
    // gets the full timeout, so one attempt can last twice as long.
    if (port <= 0 || port > 65535 ||
        !RequestAgentStatus(lastUrl_, static_cast<uint16_t>(port), timeoutMs, &cancelled_,
                            &status)) {
        return false;
    }
    Take(status, port);
    return true;
}

// Searches the launcher's own folder, the one from the options file, the one beside the program
// and the common data folder, in that order, and stops at the first that holds the file. On
// failure the path keeps the last candidate tried, which EnsureAgent uses for its log line and
// exception.
bool FindAgentExecutable(const AgentLauncher& launcher, std::string* path) {
    path->clear();
    auto tried = [path](std::string candidate) {
        *path = std::move(candidate);
        return IsRegularFile(*path);
    };
    if (!launcher.AgentFolder().empty() && tried(Join(launcher.AgentFolder(), "/Agent.exe"))) {
        return true;
    }
    const std::string named = OptionsFileAgentFolder(launcher.ProcessPath());
    if (!named.empty() && tried(Join(named, "/Agent.exe"))) return true;
    // A program in "/home/u/Apps/Velmora/Bin" leads to "/home/u/Apps/Velmora/Agent/Agent.exe".
    const std::string beside =
        Join(Join(ProgramBase(launcher.ProcessPath()), "Apps/Velmora/Agent"), "/Agent.exe");
    if (tried(beside)) return true;
    char data[Quillmar::System::kMinAppDataFolderSize * 4];
    if (!Quillmar::System::GetCommonAppDataFolder(data, sizeof data)) return false;
    return tried(Join(Join(data, "Velmora/Agent"), "/Agent.exe"));
}

// Returns 0 for text that is no port. "1119\r\n" gives 1119, but " 1119", "1119x" and "70000" give
// 0, since from_chars skips no leading blanks and the whole text must be used up.
int ParseAgentPort(std::string_view text) {
    // Tested before trimming: an empty file means the default port, while one with only blanks
    // ends up as 0.
    if (text.empty()) return kDefaultAgentPort;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    unsigned port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 ||
        port > 65535) {
        return 0;
    }
    return static_cast<int>(port);
}

int ReadAgentPort(const AgentLauncher& launcher) {
    std::string agent;
    if (!FindAgentExecutable(launcher, &agent)) return kDefaultAgentPort;
    const size_t slash = agent.find_last_of("/\\");
    const size_t dot = agent.rfind('.');
    // A dot counts only behind the last separator, so a dot in a folder's name is never taken for
    // the file's ending. "Agent.exe" becomes "Agent.dat".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) agent.resize(dot);
    std::ifstream in(agent + ".dat", std::ios::binary);
    if (!in) return kDefaultAgentPort;
    std::string text(static_cast<size_t>(kMaxPortFile) + 1, '\0');
    // One byte more than allowed is requested, which tells a file of exactly the limit from a
    // longer one. For a shorter file gcount gives the real length.
    in.read(text.data(), kMaxPortFile + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(kMaxPortFile)) return 0;
    return ParseAgentPort(text);
}

// True means that the process was started, not that it answers yet; ConnectToAgent finds that out.
bool LaunchAgent(AgentLauncher& launcher) {
    std::string agent;
    if (!FindAgentExecutable(launcher, &agent)) return false;
    // A program anyone else could have replaced is never started.
    if (!Quillmar::File::IsTrustedFile(agent)) {
        AGENT_LOG(kError) << "Agent " << agent
                          << " is not started: it must belong to the user or root and be "
                             "writable by nobody else";
        return false;
    }
    Quillmar::Process::LaunchOptions options;
    options.arguments.push_back("--locale=" + SafeAgentLocale(launcher.Locale()));
    if (!launcher.Session().empty()) options.arguments.push_back("--session=" + launcher.Session());
    // Code 1 falls to the default and adds no switch. BranchCodeFromName never returns 0, but a
    // launcher can be built with it directly.
    switch (launcher.BranchCode()) {
        case 0:
        case 2:
            options.arguments.push_back("--switcherretail");
            break;
        case 3:
            options.arguments.push_back("--switcherbeta");
            break;
        case 4:
            options.arguments.push_back("--switcherptr");
            break;
        default:
            break;
    }
    if (!Quillmar::Process::LaunchProcess(&options, agent.c_str())) {
        AGENT_LOG(kError) << "Agent " << agent << " could not be started";
        return false;
    }
    AGENT_LOG(kInfo) << "Started agent " << agent;
    // Gives the new process a moment before the first question. The result can be ignored, because
    // a cancel is noticed again in ConnectToAgent's loop.
    launcher.Pause(launcher.Timings().pauseMs);
    return true;
}

// Returns true once the launcher holds the status of an agent that answered. An agent that runs
// but does not answer leads to a launch as well.
bool ConnectToAgent(AgentLauncher& launcher) {
    const ConnectTimings& timings = launcher.Timings();
    if (launcher.IsCancelled()) return false;
    if (Quillmar::Process::IsAgentRunning() && launcher.StatusAttempt(timings.runningTimeoutMs)) {
        return true;
    }
    // Cancellation is checked again because the status attempt may have taken a while, and no
    // process should start after a cancel.
    if (launcher.IsCancelled() || !LaunchAgent(launcher)) return false;

    const int64_t start = Quillmar::Time::MonotonicMilliseconds();
    const int64_t window = timings.windowMs;
    // At least 1 ms, since a timeout of zero would stay zero however often it is doubled.
    const int64_t least = std::max<uint32_t>(timings.firstTimeoutMs, 1);
    int64_t timeout = least;
    do {
        if (Quillmar::Process::IsAgentRunning()) {
            // The doubling never reaches past the window: an agent that takes its time to
            // answer is asked within it, not after it.
            const int64_t left = window - (Quillmar::Time::MonotonicMilliseconds() - start);
            // With a first timeout of 500 and a window of 4000, the attempts may take 500, 1000,
            // 2000 and then 4000 ms. If 3200 ms have passed, only 800 are left and the attempt
            // gets those; below 500 it still gets 500.
            const int64_t capped = std::clamp<int64_t>(left, least, std::max(least, timeout));
            if (launcher.StatusAttempt(static_cast<uint32_t>(capped))) return true;
        }
        // The timeout grows in every round, also in those where no agent process was seen.
        timeout = std::min<int64_t>(timeout * 2, std::max(window, least));
        if (!launcher.Pause(timings.pauseMs)) return false;
    } while (Quillmar::Time::MonotonicMilliseconds() - start <= window);

    // The last pause may have run past the window, so an agent that came up during it is asked
    // once more, with the shortest timeout.
    return !launcher.IsCancelled() && Quillmar::Process::IsAgentRunning() &&
           launcher.StatusAttempt(static_cast<uint32_t>(least));
}

// --- the server -----------------------------------------------------------------------------

AgentServer::AgentServer(std::string_view branchName, std::string processPath,
                         std::string locale, int transportMode, std::string_view session,
                         std::string agentFolder, ConnectTimings timings)
    : launcher_(std::make_unique<AgentLauncher>(std::move(processPath), std::move(locale),
                                                BranchCodeFromName(branchName), session,
                                                std::move(agentFolder), timings)),
      transportMode_(transportMode) {}

// Sends nothing to the agent; only Shutdown does.
AgentServer::~AgentServer() = default;

// The lock is held for the whole connect, so threads that arrive meanwhile wait and then find the
// connection made. A failure throws AgentLaunchException and leaves connected_ false, so the next
// call tries again.
void AgentServer::EnsureAgent() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    if (connected_) return;
    const bool connectedNow = ConnectToAgent(*launcher_);
    std::string path;
    // Looked up after a failure too, because the log line and the exception name the path.
    FindAgentExecutable(*launcher_, &path);
    if (!connectedNow) {
        port_ = 0;
        authorization_ = kPlaceholderAuthorization;
        AGENT_LOG(kError) << "Agent " << path << " neither answered nor started";
        throw AgentLaunchException(path);
    }
    // The cast loses nothing, as StatusAttempt accepts only ports from 1 to 65535.
    port_ = static_cast<uint16_t>(launcher_->Port());
    authorization_ = launcher_->Authorization();
    pid_ = launcher_->Pid();
    userId_ = launcher_->UserId();
    session_ = launcher_->Session();
    agentPath_ = path;
    connected_ = true;
    // An agent that reported no token gets the placeholder, which Shutdown treats as having none.
    if (authorization_.empty()) authorization_ = kPlaceholderAuthorization;
    AGENT_LOG(kInfo) << "Connected to agent " << launcher_->Version() << " (pid " << pid_
                     << ") on port " << port_;
}

void AgentServer::PrepareRequest(AgentRequest& request) {
    // EnsureAgent takes and releases lock_ itself, so it runs before the lock is taken here. If it
    // throws, the request has not been touched.
    EnsureAgent();
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    request.host = "127.0.0.1";
    request.port = port_;
    // Assigning by name replaces these two headers if present and keeps others the caller has set.
    request.headers["Authorization"] = authorization_;
    request.headers["pid"] = std::to_string(getpid());
    request.pipeName = MakeAgentPipeName(agentPath_, port_, true);
    request.pipeNameNoPort = MakeAgentPipeName(agentPath_, port_, false);
    request.transportMode = transportMode_;
}

// Does more than log: it switches the mode that later PrepareRequest calls hand out. Any mode
// other than pipe only, the two with a fallback included, becomes pipe only, and from then on
// calls alternate between pipe and HTTP. Requests already prepared keep their mode.
void AgentServer::LogTransportChange() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    if (transportMode_ == kTransportPipe) {
        transportMode_ = kTransportHttp;
        AGENT_LOG(kWarning) << "Transport changed to CURL";
    } else {
        transportMode_ = kTransportPipe;
        AGENT_LOG(kWarning) << "Transport changed to NAMEDPIPE";
    }
}

// Takes no lock, because EnsureAgent holds it during the very connect that is to be ended. The
// launcher stays cancelled, so a later connect fails as well.
void AgentServer::CancelConnect() {
    launcher_->Cancel();
}

void AgentServer::Shutdown() {
    // Comes before the lock: a connect in progress would otherwise hold it until its time window
    // ends.
    CancelConnect();
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    // Without a connection, a port or a real token there is nobody to say goodbye to.
    const bool token = !authorization_.empty() && authorization_ != kPlaceholderAuthorization;
    if (!connected_ || port_ == 0 || !token) return;
    // Filled by hand, since PrepareRequest would go through EnsureAgent, which takes lock_ and
    // could start an agent just to end it.
    AgentRequest request;
    request.method = "DELETE";
    request.path = "/agent";
    request.port = port_;
    request.headers["Authorization"] = authorization_;
    request.headers["pid"] = std::to_string(getpid());
    request.pipeName = MakeAgentPipeName(agentPath_, port_, true);
    request.pipeNameNoPort = MakeAgentPipeName(agentPath_, port_, false);
    request.transportMode = transportMode_;
    // The limit holds for each attempt, not for the whole send, which may try several while other
    // threads wait for the lock.
    request.timeoutMs = launcher_->Timings().farewellTimeoutMs;
    AgentReply reply;
    try {
        SendAgentRequest(request, reply);
    } catch (const std::exception&) {
        // Leaving anyway.
    }
    // Reset whatever the send returned, so a second Shutdown sends nothing.
    connected_ = false;
    port_ = 0;
}

// Returns a copy made under the lock. Like the other getters it waits while EnsureAgent is
// connecting.
std::string AgentServer::GetSession() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return session_;
}

std::string AgentServer::GetVersion() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    // Read from the launcher itself, which is written under the same lock during a connect.
    return launcher_->Version();
}

std::string AgentServer::GetUserId() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return userId_;
}

std::string AgentServer::GetAgentPath() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return agentPath_;
}

// May be the placeholder, after a failed connect or when the agent gave no token.
std::string AgentServer::GetAuthorization() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return authorization_;
}

int32_t AgentServer::GetPid() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return pid_;
}

// Zero after a failed connect or a completed Shutdown.
uint16_t AgentServer::GetPort() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return port_;
}

int AgentServer::GetTransportMode() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return transportMode_;
}

bool AgentServer::IsConnected() {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    return connected_;
}

// Passing false makes the next EnsureAgent connect anew; if an agent process runs, the port that
// answered last is asked first. Passing true only sets the flag, and EnsureAgent then leaves port
// and token as they are.
void AgentServer::SetConnected(bool connected) {
    Quillmar::Lock::CriticalSectionLock hold(lock_);
    connected_ = connected;
}

}  // namespace Agent
