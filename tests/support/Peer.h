#pragma once
// A stand-in peer of tools/sandbox/ started by a library test on this machine's loopback: the
// peer prints one JSON line once it listens ("port", "pid", ...), is stopped with SIGTERM and
// killed when it does not stop. Test code only; link json. The test program is built with
// VASTMOOR_SANDBOX_DIR defined (cmake/SandboxWorld.cmake, sandbox_peer_test_settings).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/Reader.h"

extern char** environ;

namespace tests {

// The path of a script or folder of tools/sandbox/.
inline std::string SandboxPath(const std::string& name) {
    return std::string(VASTMOOR_SANDBOX_DIR) + "/" + name;
}

class Peer {
public:
    // argv[0] is run as given (an absolute path); its standard error goes to errorFile when
    // one is named, else to ours.
    explicit Peer(std::vector<std::string> argv,
                  std::chrono::milliseconds readyTimeout = std::chrono::seconds(60),
                  const std::string& errorFile = {}) {
        int out[2];
        if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (!errorFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
        // A peer must not hold the test's own descriptors: one started in a death test's child
        // would keep the parent waiting on that child's pipe after the child died.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
        if (pid_ > 0) ReadReadyLine(readyTimeout);
    }

    ~Peer() {
        Stop();
        if (out_ >= 0) close(out_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The peer printed its ready line with a port.
    bool Ready() const { return port_ > 0; }
    int Port() const { return port_; }
    const std::string& ReadyLine() const { return readyLine_; }
    // A text member of the ready line; empty when there is none.
    std::string Text(const std::string& name) const {
        try {
            json::Object line;
            json::Reader::Read(line, readyLine_);
            const auto found = line.Find(name);
            if (found == line.end()) return {};
            return found->element.ConstCast<json::String>().Value();
        } catch (const json::Exception&) {
            return {};
        }
    }

    // SIGTERM, then SIGKILL when the peer has not ended within the grace; the exit status when
    // it ended by itself on SIGTERM's request.
    std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(30)) {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        if (!WaitEnd(grace)) {
            kill(pid_, SIGKILL);
            WaitEnd(std::chrono::hours(1));
        }
        return status_;
    }

    // What the peer wrote to its standard output after the ready line, up to its end (call
    // after Stop).
    std::string Output() {
        std::string text = rest_;
        rest_.clear();
        if (out_ < 0) return text;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        return text;
    }

private:
    void ReadReadyLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd pfd{out_, POLLIN, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char buffer[1024];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0) return;  // the peer ended before it was ready
            text.append(buffer, static_cast<size_t>(got));
        }
        const size_t end = text.find('\n');
        readyLine_ = text.substr(0, end);
        rest_ = text.substr(end + 1);
        try {
            json::Object line;
            json::Reader::Read(line, readyLine_);
            const auto found = line.Find("port");
            if (found != line.end()) {
                port_ = static_cast<int>(found->element.ConstCast<json::Number>().Value());
            }
        } catch (const json::Exception&) {
            port_ = 0;
        }
    }

    bool WaitEnd(std::chrono::milliseconds timeout) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            int ready;
            do {
                ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(timeout.count(), 3600000)));
            } while (ready < 0 && errno == EINTR);
            close(pidfd);
            if (ready == 0) return false;
        }
        int status = 0;
        pid_t done;
        do {
            done = waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        if (done == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
        pid_ = -1;
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string readyLine_;
    std::string rest_;
    std::optional<int> status_;
};

}  // namespace tests
