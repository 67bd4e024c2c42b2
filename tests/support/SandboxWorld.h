#pragma once
// A program run through the sandbox world (tools/sandbox/world.py): in namespaces of its own,
// as an ordinary user, with the peers it is given. Test code only; link json.
//
// The test program is built with VASTMOOR_SANDBOX_WORLD (world.py), VASTMOOR_SANDBOX_CA_DIR (the
// build's test CA folder) and VASTMOOR_SANDBOX_BUILD_DIR (the build whose peers, such as the
// agent's stub, the world starts) defined, as cmake/SandboxWorld.cmake does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/Reader.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace tests {

class SandboxWorld {
public:
    // The world's exit code when this machine cannot make its namespaces (nothing ran).
    static constexpr int kRefused = 77;
    // world.py's test user, who runs the program when the world is started by root.
    static constexpr uid_t kTestUid = 61000;

    // The uid the program has in a world started by us.
    static uid_t ProgramUid() { return geteuid() == 0 ? kTestUid : getuid(); }

    struct Options {
        std::vector<std::string> peers;      // peers of the world's table, by name
        std::vector<std::string> peerJson;   // peers of the test's own: world.py's --peer-json
        // The program's environment beyond the world's own: a value of nullopt removes it.
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string dataRoot;         // home and XDG folders; default: the run's own
        double timeoutSeconds = 600;  // the world stops the program after that
        std::vector<std::string> worldOptions;  // further world.py options ("--data-tmpfs", "2m")
    };
    struct Peer {
        std::string name, host, address, log;
        int port = 0;
        int pid = 0;  // in the world
    };
    // How the program ended, as the world saw it.
    struct End {
        std::optional<int> exitCode;
        std::optional<int> signal;
    };

    SandboxWorld(std::vector<std::string> program, const Options& options)
        : program_(program.empty() ? std::string() : program.front()) {
        if (folder_.Path().empty()) return;
        // A world started by root runs the program as a test user, which must reach its folders.
        chmod(folder_.Path().c_str(), 0755);
        dataRoot_ = options.dataRoot.empty() ? folder_.Path() + "/data" : options.dataRoot;
        std::vector<std::string> args = {
            "/usr/bin/python3", VASTMOOR_SANDBOX_WORLD,
            "--log-dir",        LogFolder(),
            "--data-root",      dataRoot_,
            "--ca-dir",         VASTMOOR_SANDBOX_CA_DIR,
            "--build-dir",      VASTMOOR_SANDBOX_BUILD_DIR,
            "--program-output", folder_.Path() + "/output.txt",
            "--result",         folder_.Path() + "/result.json",
            "--timeout",        std::to_string(options.timeoutSeconds)};
        for (const std::string& name : options.peers) args.insert(args.end(), {"--peer", name});
        for (const std::string& peer : options.peerJson) {
            args.insert(args.end(), {"--peer-json", peer});
        }
        for (const auto& [name, value] : options.env) {
            if (value) {
                args.insert(args.end(), {"--env", name + "=" + *value});
            } else {
                args.insert(args.end(), {"--unset", name});
            }
        }
        args.insert(args.end(), options.worldOptions.begin(), options.worldOptions.end());
        args.push_back("--");
        args.insert(args.end(), program.begin(), program.end());

        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string out = folder_.Path() + "/world-stdout.txt";
        const std::string err = folder_.Path() + "/world-stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }

    // A world still running when the object goes is ended with everything in it.
    ~SandboxWorld() {
        Kill();
        if (pidfd_ >= 0) close(pidfd_);
    }
    SandboxWorld(const SandboxWorld&) = delete;
    SandboxWorld& operator=(const SandboxWorld&) = delete;

    bool Started() const { return pid_ > 0 && pidfd_ >= 0; }
    // The world ended without running anything: this machine refuses its namespaces.
    bool Refused() const { return ExitCode() == kRefused && !ProgramEnd(); }

    // Waits until the world has ended (it ends when its program does) or the time is up; its
    // exit code: the program's, 128 + N for signal N, kRefused, or world.py's own failure code.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        if (status_ || !Started()) return ExitCode();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd pfd{pidfd_, POLLIN, 0};
        int ready = 0;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ready = poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000)));
        } while ((ready < 0 && errno == EINTR) ||
                 (ready == 0 && std::chrono::steady_clock::now() < deadline));
        if (ready > 0) Reap();
        return ExitCode();
    }

    // SIGKILL to the world; its namespace, and so every process in it, goes with it.
    void Kill() {
        if (!Started() || status_) return;
        kill(pid_, SIGKILL);
        Reap();
    }

    // The program's pid as the machine outside the world numbers it, while it runs: the first
    // process below the world started from the program's path.
    std::optional<pid_t> ProgramPid() const {
        if (!Started() || status_) return std::nullopt;
        std::vector<pid_t> below = {pid_};
        for (size_t next = 0; next < below.size() && below.size() < 4096; ++next) {
            const std::string folder = "/proc/" + std::to_string(below[next]);
            const std::string arguments = ReadText(folder + "/cmdline");
            if (next > 0 && arguments.compare(0, arguments.find('\0'), program_) == 0) {
                return below[next];
            }
            std::istringstream children(
                ReadText(folder + "/task/" + std::to_string(below[next]) + "/children"));
            for (pid_t child = 0; children >> child;) below.push_back(child);
        }
        return std::nullopt;
    }

    // How the program ended; nothing when it did not run or the world has not ended.
    std::optional<End> ProgramEnd() const {
        const std::string text = ReadText(folder_.Path() + "/result.json");
        End end;
        for (auto [key, value] : {std::pair{"\"exit_code\": ", &end.exitCode},
                                  std::pair{"\"signal\": ", &end.signal}}) {
            const size_t at = text.find(key);
            if (at == std::string::npos) continue;
            const char* first = text.data() + at + std::char_traits<char>::length(key);
            int number = 0;
            if (std::from_chars(first, text.data() + text.size(), number).ec == std::errc()) {
                *value = number;
            }
        }
        if (!end.exitCode && !end.signal) return std::nullopt;
        return end;
    }

    // The peers as the world's line tells them; empty before the world has said it.
    std::vector<Peer> Peers() const {
        std::vector<Peer> peers;
        json::Object line;
        try {
            json::Reader::Read(line, ReadText(LogFolder() + "/world.json"));
            const auto found = line.Find("peers");
            if (found == line.end()) return peers;
            for (const json::UnknownElement& element : found->element.ConstCast<json::Array>()) {
                const auto& item = element.ConstCast<json::Object>();
                const auto member = [&](const char* name) -> const json::UnknownElement& {
                    const auto at = item.Find(name);
                    if (at == item.end()) throw json::Exception(std::string("no ") + name);
                    return at->element;
                };
                const auto text = [&](const char* name) {
                    return member(name).ConstCast<json::String>().Value();
                };
                const auto number = [&](const char* name) {
                    return static_cast<int>(member(name).ConstCast<json::Number>().Value());
                };
                peers.push_back({text("name"), text("host"), text("address"), text("log"),
                                 number("port"), number("pid")});
            }
        } catch (const json::Exception&) {
            peers.clear();
        }
        return peers;
    }

    // What the named peer wrote (its standard output and error); empty for an unknown one.
    std::string PeerLog(const std::string& name) const {
        for (const Peer& peer : Peers()) {
            if (peer.name == name) return ReadText(peer.log);
        }
        return {};
    }

    // The program's standard output and error.
    std::string Output() const { return ReadText(folder_.Path() + "/output.txt"); }
    // What the world itself said: its messages, then its line, for failure messages.
    std::string WorldOutput() const {
        return ReadText(folder_.Path() + "/world-stderr.txt") +
               ReadText(folder_.Path() + "/world-stdout.txt");
    }
    // The program's home and XDG folders live here: home, data, config, cache, state, runtime.
    const std::string& DataRoot() const { return dataRoot_; }
    std::string LogFolder() const { return folder_.Path() + "/world"; }

    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::optional<int> ExitCode() const {
        if (!status_) return std::nullopt;
        if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
        return WEXITSTATUS(*status_);
    }

    void Reap() {
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got == pid_) status_ = status;
    }

    std::string program_;
    TempFolder folder_{"vastmoor-world"};
    std::string dataRoot_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

}  // namespace tests
