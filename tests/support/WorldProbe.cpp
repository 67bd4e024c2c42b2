// What a program inside the sandbox world sees, for the world's own tests. "wait" only waits to
// be killed (a copy to be counted); "probe HOST" prints one fact a line, name=value.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/process/Process.h"

extern char** environ;

namespace {

std::string Resolve(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return "none";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    return text;
}

// Connects to address:80; "connected" or the error's name.
std::string Connect(const std::string& address, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (connect(*fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return "connected";
    const int error = errno;
    close(*fd);
    *fd = -1;
    return strerrorname_np(error) ? strerrorname_np(error) : std::to_string(error);
}

// The status line of the peer's reply to GET /.
std::string StatusLine(const char* host, const std::string& address) {
    int fd = -1;
    const std::string connected = Connect(address, &fd);
    if (fd < 0) return connected;
    const std::string request = std::string("GET / HTTP/1.0\r\nHost: ") + host + "\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "write failed";
    }
    std::string reply;
    char buffer[512];
    ssize_t got = 0;
    while (reply.find("\r\n") == std::string::npos && (got = read(fd, buffer, sizeof buffer)) > 0) {
        reply.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

int32_t OtherCopies() {
    int32_t count = 0;
    return Quillmar::Process::CountOtherInstances(&count, "Vastmoor Setup.exe") ? count : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        pause();
        return 0;
    }
    if (argc != 3 || std::strcmp(argv[1], "probe") != 0) {
        std::fprintf(stderr, "usage: %s wait | probe HOST\n", argv[0]);
        return 2;
    }
    const char* host = argv[2];
    const std::string address = Resolve(host);
    int fd = -1;
    const std::string outside = Connect("192.0.2.1", &fd);
    if (fd >= 0) close(fd);
    std::printf("uid=%u\neuid=%u\nadmin=%d\n", getuid(), geteuid(),
                Quillmar::Process::IsUserAdmin() ? 1 : 0);
    std::printf("resolved=%s\nreply=%s\noutside=%s\n", address.c_str(),
                StatusLine(host, address).c_str(), outside.c_str());
    std::printf("others=%d\n", OtherCopies());
    // A copy of ours: posix_spawn returns once it has been executed, so the scan names it.
    char wait[] = "wait";
    char* copyArgs[] = {argv[0], wait, nullptr};
    pid_t copy = -1;
    if (posix_spawn(&copy, argv[0], nullptr, nullptr, copyArgs, environ) != 0) copy = -1;
    std::printf("others_with_copy=%d\n", OtherCopies());
    if (copy > 0) {
        kill(copy, SIGKILL);
        waitpid(copy, nullptr, 0);
    }
    return 0;
}
