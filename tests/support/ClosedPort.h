#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tests {

// A port on 127.0.0.1 that is bound and never listens while the object lives, so connections
// to it are refused at once and no other program can take it meanwhile. Port() is 0 when no
// port could be had.
class ClosedPort {
public:
    ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (socket_ >= 0 && ::bind(socket_, raw, sizeof address) == 0 &&
            ::getsockname(socket_, raw, &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() {
        if (socket_ >= 0) ::close(socket_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t Port() const { return port_; }

private:
    int socket_;
    uint16_t port_ = 0;
};

}  // namespace tests
