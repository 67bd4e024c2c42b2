#pragma once
// Test code only. The sandbox's stand-in agent in folders of the test's own. A test that starts
// an agent through the client, or looks for running agents, runs inside the sandbox world
// (tests/support/WorldTests.h), whose PID namespace hides every other Agent.exe of the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/Element.h"
#include "json/Reader.h"
#include "tests/support/Peer.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WorldTests.h"

namespace Agent::test {

// A world whose own agent peer is started before the body runs: a process named Agent.exe in the
// world's XDG data folder, where the client finds it.
inline tests::SandboxWorld::Options WorldWithAgent() {
    tests::SandboxWorld::Options options;
    options.peers = {"agent"};
    return options;
}

// The folder of the world's agent, inside the world.
inline std::string WorldAgentFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::string(data != nullptr ? data : "") + "/Velmora/Agent";
}

// A listener on 127.0.0.1 of another user (nobody, 65534), which counts what reaches it until
// stopped. Root only: Started() is false otherwise.
class ForeignListener {
public:
    struct Heard {
        uint32_t connections = 0;
        uint32_t bytes = 0;
    };

    ForeignListener() {
        if (geteuid() != 0 || pipe(report_) != 0) return;
        if (pipe(stop_) != 0) return;
        child_ = fork();
        if (child_ == 0) Listen();
        if (child_ < 0 || read(report_[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    }
    ~ForeignListener() {
        Stop();
        for (int fd : {report_[0], report_[1], stop_[0], stop_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool Started() const { return port_ != 0; }
    uint16_t Port() const { return port_; }

    // Ends the listener; what it heard, and whether it ended cleanly.
    std::optional<Heard> Stop() {
        if (child_ <= 0) return std::nullopt;
        (void)!write(stop_[1], "x", 1);
        Heard heard;
        const bool got = read(report_[0], &heard, sizeof heard) == sizeof heard;
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return heard;
    }

private:
    [[noreturn]] void Listen() {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        if (listen(fd, 4) != 0) _exit(3);
        const uint16_t port = ntohs(address.sin_port);
        (void)!write(report_[1], &port, sizeof port);
        pollfd watch[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        Heard heard;
        while (poll(watch, 2, -1) > 0 && !(watch[1].revents & POLLIN)) {
            const int peer = accept(fd, nullptr, nullptr);
            ++heard.connections;
            char byte;
            while (peer >= 0 && read(peer, &byte, 1) == 1) ++heard.bytes;
            close(peer);
        }
        (void)!write(report_[1], &heard, sizeof heard);
        _exit(0);
    }

    int report_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    pid_t child_ = -1;
    uint16_t port_ = 0;
};

// XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in a temporary folder for one scope.
class AgentFolders {
public:
    AgentFolders() {
        for (const char* name : {"data", "config", "runtime"}) {
            std::filesystem::create_directories(Root() + "/" + name);
        }
        chmod((Root() + "/runtime").c_str(), 0700);
        data_ = std::make_unique<tests::ScopedEnv>("XDG_DATA_HOME", Data().c_str());
        config_ = std::make_unique<tests::ScopedEnv>("XDG_CONFIG_HOME",
                                                     (Root() + "/config").c_str());
        runtime_ = std::make_unique<tests::ScopedEnv>("XDG_RUNTIME_DIR",
                                                      (Root() + "/runtime").c_str());
    }
    const std::string& Root() const { return temp_.Path(); }
    std::string Data() const { return Root() + "/data"; }
    // Where the client looks for the agent last: the data folder's Velmora/Agent.
    std::string AgentFolder() const { return Data() + "/Velmora/Agent"; }

private:
    tests::TempFolder temp_{"vastmoor-agent"};
    std::unique_ptr<tests::ScopedEnv> data_, config_, runtime_;
};

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
    return tests::SandboxWorld::ReadText(path);
}

// The lines of the request log of the agent in folder whose "event" is event ("request",
// "start", ...), oldest first. The world's own agent is in WorldAgentFolder().
inline std::vector<json::Object> AgentLogLines(const std::string& folder, const char* event) {
    std::vector<json::Object> lines;
    std::istringstream in(ReadText(folder + "/agent-requests.jsonl"));
    for (std::string text; std::getline(in, text);) {
        json::Object line;
        try {
            json::Reader::Read(line, text);
        } catch (const json::Exception&) {
            continue;
        }
        const auto found = line.Find("event");
        if (found != line.end() && found->element.Is<json::String>() &&
            found->element.ConstCast<json::String>().Value() == event) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// Replaces the scenario of the agent in folder, which reads it again before its next request.
inline void SetAgentScenario(const std::string& folder, const std::string& json) {
    // The agent tells changes by the file's time: a new name and a rename always count.
    WriteText(folder + "/agent-sandbox.json.new", json);
    std::filesystem::rename(folder + "/agent-sandbox.json.new", folder + "/agent-sandbox.json");
}

// The stand-in agent laid out in a folder (Agent.exe, its script, the scenario), as the
// sandbox's install_agent.py does.
class StandInAgent {
public:
    explicit StandInAgent(std::string folder, const std::string& scenario = "{}")
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        // A fresh agent: no log, state or port of an earlier one in the same folder.
        for (const char* old : {"agent-requests.jsonl", "agent-state.json", "agent-sandbox.ready",
                                "Agent.dat", "stderr.txt"}) {
            std::error_code ignored;
            std::filesystem::remove(folder_ + "/" + old, ignored);
        }
        Copy(VASTMOOR_AGENT_STUB_PATH, folder_ + "/Agent.exe", 0755);
        Copy(tests::SandboxPath("agent/stand_in_agent.py"), folder_ + "/stand_in_agent.py", 0644);
        SetScenario(scenario);
    }
    ~StandInAgent() { Stop(); }
    StandInAgent(const StandInAgent&) = delete;
    StandInAgent& operator=(const StandInAgent&) = delete;

    // Runs the script itself (no process named Agent.exe appears) with the arguments; true
    // once it listens. The pipe names are made from the agent path given (default: the
    // folder's Agent.exe).
    bool Start(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", "-B", folder_ + "/stand_in_agent.py",
                                         "--agent-path", AgentPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        peer_ = std::make_unique<tests::Peer>(argv, std::chrono::seconds(60),
                                              folder_ + "/stderr.txt");
        return peer_->Ready();
    }
    // Runs the folder's Agent.exe, as a process scan sees a real agent.
    bool StartStub(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {AgentPath(), "--agent-path", AgentPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        peer_ = std::make_unique<tests::Peer>(argv, std::chrono::seconds(60),
                                              folder_ + "/stderr.txt");
        return peer_->Ready();
    }
    void Stop() {
        if (peer_) peer_->Stop();
    }
    // The pid in the ready line (the stub's, when it runs).
    int Pid() const {
        if (!peer_) return 0;
        try {
            json::Object line;
            json::Reader::Read(line, peer_->ReadyLine());
            const auto found = line.Find("pid");
            if (found == line.end()) return 0;
            return static_cast<int>(found->element.ConstCast<json::Number>().Value());
        } catch (const json::Exception&) {
            return 0;
        }
    }
    // The scenario is read again whenever it changes.
    void SetScenario(const std::string& json) { SetAgentScenario(folder_, json); }

    const std::string& Folder() const { return folder_; }
    std::string AgentPath() const { return folder_ + "/Agent.exe"; }
    int Port() const { return peer_ ? peer_->Port() : 0; }
    std::string Token() const { return peer_ ? peer_->Text("token") : std::string(); }

    // The requests the agent answered so far, oldest first.
    std::vector<json::Object> Requests() const { return Lines("request"); }
    // The agent's "start" line: what it was started with.
    std::vector<json::Object> Starts() const { return Lines("start"); }

    // Helpers over one request line.
    static std::string Text(const json::Object& line, const char* name) {
        const auto found = line.Find(name);
        if (found == line.end() || !found->element.Is<json::String>()) return {};
        return found->element.ConstCast<json::String>().Value();
    }
    // The request's headers as "name: value" lines, in the order they arrived.
    static std::vector<std::string> Headers(const json::Object& line) {
        std::vector<std::string> headers;
        const auto found = line.Find("headers");
        if (found == line.end()) return headers;
        for (const json::UnknownElement& pair : found->element.ConstCast<json::Array>()) {
            const auto& items = pair.ConstCast<json::Array>();
            auto it = items.Begin();
            const std::string name = it->ConstCast<json::String>().Value();
            ++it;
            headers.push_back(name + ": " + it->ConstCast<json::String>().Value());
        }
        return headers;
    }

private:
    static void Copy(const std::string& from, const std::string& to, mode_t mode) {
        std::filesystem::copy_file(from, to + ".new",
                                   std::filesystem::copy_options::overwrite_existing);
        chmod((to + ".new").c_str(), mode);
        std::filesystem::rename(to + ".new", to);
    }

    std::vector<json::Object> Lines(const char* event) const {
        return AgentLogLines(folder_, event);
    }

    std::string folder_;
    std::unique_ptr<tests::Peer> peer_;
};

}  // namespace Agent::test
