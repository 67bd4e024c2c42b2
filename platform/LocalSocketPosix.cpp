/*
 * Wraps Unix domain stream sockets in calls that report failure through the last-error code. A
 * server listens at a path and a client connects to it, normally inside the private folder, which
 * the caller obtains first and puts into the path itself. Connected descriptors are left blocking,
 * because the transfer loops retry only interrupted calls and treat other errors as final. The
 * caller owns each returned descriptor and closes it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/ErrorCodes.h"
#include "platform/LocalSocket.h"

namespace platform {
namespace {

// The path must be shorter than sun_path so that a zero byte from the memset still ends it: with
// Linux's 108 bytes, 107 characters fit. An empty path is refused because Linux reads a leading
// zero byte as an abstract name, not a file.
bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        SetLastError(kErrorFilenameExcedRange);
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// A folder only this user can use: a real folder (not a link), ours, no group or other bits.
bool IsPrivateFolder(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, so a link to a suitable folder fails the directory test. Mode
    // 0750 also fails, since 0750 & 077 leaves 050.
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string PrivateSocketFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime != nullptr && runtime[0] == '/') {
        folder = std::string(runtime) + "/vastmoor";
    } else {
        folder = "/tmp/vastmoor-" + std::to_string(geteuid());
    }
    // An existing folder is no error yet; the check below judges new and old folders alike. Only
    // the last component is created, so the parent must exist.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return {};
    }
    if (!IsPrivateFolder(folder)) {
        SetLastError(kErrorAccessDenied);
        return {};
    }
    return folder;
}

int ConnectLocalSocket(const std::string& path, uint32_t timeoutMs) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) return -1;
    // A time-out of 0 must not wait at all (a send time-out of 0 would mean forever).
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeoutMs == 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    // A blocking connect to a server whose queue is full waits for room up to the send
    // time-out, which is the wait for a busy pipe.
    timeval timeout{static_cast<time_t>(timeoutMs / 1000),
                    static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    // For example, 1500 ms becomes 1 second and 500000 microseconds.
    if (timeoutMs > 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, because close may change errno.
        int err = errno;
        close(fd);
        // Linux reports EAGAIN both for a full queue on a non-blocking socket and for a blocking
        // connect whose send time-out ran out.
        if (err == EAGAIN || err == ETIMEDOUT) {
            SetLastError(kErrorPipeBusy);
        } else if (err == ECONNREFUSED || err == ENOENT) {
            SetLastError(kErrorFileNotFound);  // as for a pipe nobody serves
        } else {
            SetLastErrorFromErrno(err);
        }
        return -1;
    }
    // Reads and writes of an exchange wait as long as the server takes.
    timeval none{0, 0};
    // Zero removes the limit. If the connect time-out stayed, a later send to a slow server would
    // fail with EAGAIN.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (timeoutMs == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int ListenLocalSocket(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    // bind fails when the file exists, even if its server is long gone. The result is ignored
    // because having nothing to remove is normal.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        SetLastErrorFromErrno(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool LocalSocketPeerUid(int fd, uint32_t* uid) {
    ucred credentials;
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, not a message from the peer. On failure uid is left
    // unwritten.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    *uid = credentials.uid;
    return true;
}

bool SendAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the
        // process by default.
        ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        // If 4 of 10 bytes were taken, the next round sends the remaining 6 from offset 4.
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = recv(fd, at, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        // size is above zero here, so a result of 0 means the peer closed. errno is not set in
        // that case, so the code is given directly. Bytes already received stay in the buffer.
        if (got == 0) {
            SetLastError(kErrorBrokenPipe);
            return false;
        }
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// A negative descriptor is ignored, so a failed connect or listen result can be passed in. The
// socket file stays on disk until a later listen replaces it.
void CloseLocalSocket(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace platform
