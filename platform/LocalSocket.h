#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Local stream sockets: the stand-in for named pipes. Each pipe name is one socket in a folder
// that only the user can enter. Errors come back through platform::LastError() in the Windows
// numbering (2 no such pipe, 231 busy, 109 broken, ...).
namespace platform {

// The user's private folder for sockets: "$XDG_RUNTIME_DIR/vastmoor", or "/tmp/vastmoor-<uid>"
// when XDG_RUNTIME_DIR is unset or not absolute. Created with mode 0700 when missing. Empty
// when it cannot be made, or when it exists but is not a real folder owned by the user with
// no access for others (a folder someone else prepared is never used).
std::string PrivateSocketFolder();

// Connects to the socket at path. While the server's queue is full, waits up to timeoutMs for
// room. Returns the descriptor, or -1 with LastError: 2 when nobody serves the path, 231 when
// the wait for room timed out, 206 for a path too long for a socket address.
int ConnectLocalSocket(const std::string& path, uint32_t timeoutMs);

// Creates a listening socket at path (an old socket file there is replaced); -1 on failure.
int ListenLocalSocket(const std::string& path, int backlog);

// The user id of the process at the other end (as it was when it connected or listened).
bool LocalSocketPeerUid(int fd, uint32_t* uid);

// Write or read exactly size bytes, retrying partial transfers; false on failure or when the
// other end closed first (LastError 109).
bool SendAll(int fd, const void* data, size_t size);
bool ReceiveAll(int fd, void* data, size_t size);

void CloseLocalSocket(int fd);

}  // namespace platform
