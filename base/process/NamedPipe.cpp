/*
 * Maps a pipe name to a socket path, connects, checks which user serves it, then trades
 * length-prefixed frames until the dispatcher has no more requests. A reply is read to its end, in
 * pieces, before the next request is asked for. An optional control, shared with other threads
 * under its mutex, holds the connection from before the first write until just before the close,
 * so a cancel can shut it down midway.
 */
#include "base/process/NamedPipe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include "base/hash/Md5.h"
#include "base/string/Hex.h"
#include "base/string/String.h"
#include "base/string/Utf.h"
#include "base/util/Endian.h"
#include "platform/ErrorCodes.h"
#include "platform/LocalSocket.h"

namespace Quillmar::NamedPipe {
namespace {

constexpr size_t kMaxPipeNameUnits = 260;
// Bounds the file name: 64 characters and ".sock" make 69, while a hashed name comes to 42.
constexpr size_t kMaxPlainName = 64;

// Returns a pointer into name itself, so "\\.\pipe\Agent" gives its tail "Agent"; a name without
// either prefix comes back whole.
const char* SkipPipePrefix(const char* name) {
    for (const char* prefix : {"\\\\.\\pipe\\", "//./pipe/"}) {
        size_t length = String::Length(prefix);
        if (String::EqualNI(name, prefix, length)) return name + length;
    }
    return name;
}

// A slash is not plain, and "." and ".." are refused by name, so a name that passes stays one
// entry inside the socket folder.
bool IsPlainName(const std::string& name) {
    if (name.empty() || name.size() > kMaxPlainName || name == "." || name == "..") return false;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// Only a server of this user (or root, who could read our sockets anyway) hears requests.
bool PeerIsTrusted(int fd) {
    uint32_t uid;
    if (!platform::LocalSocketPeerUid(fd, &uid)) return false;
    if (uid == geteuid() || uid == 0) return true;
    // Exchange logs the last error after a refusal, so a code has to be set here.
    platform::SetLastError(platform::kErrorAccessDenied);
    return false;
}

bool SendFrame(int fd, const std::string& message) {
    // The length field has 32 bits; a longer message is refused before a byte goes out.
    if (message.size() > UINT32_MAX) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return false;
    }
    unsigned char header[4];
    Util::StoreLittleEndian32(header, static_cast<uint32_t>(message.size()));
    return platform::SendAll(fd, header, sizeof header) &&
           platform::SendAll(fd, message.data(), message.size());
}

// Reads one reply frame and hands it out in pieces; only the last is complete. An empty
// reply is one complete empty piece.
bool ReceiveFrame(int fd, Dispatcher& dispatcher) {
    unsigned char header[4];
    if (!platform::ReceiveAll(fd, header, sizeof header)) return false;
    uint32_t left = Util::LoadLittleEndian32(header);
    char piece[kReplyPieceSize];
    // The test comes last so that a length of 0 still hands out one complete piece. A length of
    // 40000 gives 16384, 16384 and 7232, with left reaching 0 on the third.
    do {
        size_t size = left < kReplyPieceSize ? left : kReplyPieceSize;
        if (!platform::ReceiveAll(fd, piece, size)) return false;
        left -= static_cast<uint32_t>(size);
        dispatcher.OnReply(piece, size, left == 0);
    } while (left > 0);
    return true;
}

int LastErrorNumber() {
    return static_cast<int>(platform::LastError());
}

void SetIoTimeout(int fd, uint32_t milliseconds) {
    // 0 leaves the socket without a limit. Otherwise 1500 ms becomes 1 s and 500000 us.
    if (milliseconds == 0) return;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

void ExchangeControl::Cancel() {
    // The lock is held through the shutdown, so Detach has to wait and the descriptor cannot be
    // closed and its number reused in between.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Wakes a write or read blocked on the connection; the exchange still owns and closes it.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool ExchangeControl::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void ExchangeControl::Reset() {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
}

bool ExchangeControl::Attach(int fd) {
    std::lock_guard lock(mutex_);
    // Flag and descriptor are handled under one lock: a Cancel either came before and is seen
    // here, or comes later and finds fd_.
    if (cancelled_) return false;
    fd_ = fd;
    return true;
}

void ExchangeControl::Detach() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
}

std::string SocketPathForPipe(const char* pipeName) {
    std::string folder = platform::PrivateSocketFolder();
    if (folder.empty() || pipeName == nullptr) return {};
    std::string name = SkipPipePrefix(pipeName);
    if (!IsPlainName(name)) {
        uint8_t digest[16];
        Hash::ComputeMd5(digest, pipeName, String::Length(pipeName));
        char hex[33];
        String::DigestToHex(hex, digest);
        name = std::string("pipe-") + hex;
    }
    return folder + "/" + name + ".sock";
}

int Exchange(Dispatcher& dispatcher, uint32_t busyWaitMs, ExchangeControl* control) {
    const char* name = dispatcher.PipeName();
    if (name == nullptr) name = "";
    char16_t wide[kMaxPipeNameUnits];
    // The converted name is not used again; the conversion only decides whether the name is
    // acceptable.
    if (String::Utf8ToUtf16(kMaxPipeNameUnits, name, wide) != 0) {
        dispatcher.Log("Unable to convert pipename (%s) to wide character string.\n", name);
        throw std::runtime_error("failed to convert char to wchar string");
    }

    int fd = -1;
    if (control != nullptr && control->IsCancelled()) {
        dispatcher.Log("Exchange on pipe (%s) cancelled.\n", name);
        return -1;
    }
    // HasMore is asked here and again by the loop before the first NextRequest, so it must not use
    // up a request.
    if (dispatcher.HasMore()) {
        std::string path = SocketPathForPipe(name);
        fd = path.empty() ? -1 : platform::ConnectLocalSocket(path, busyWaitMs);
        if (fd < 0 && platform::LastError() == platform::kErrorPipeBusy) {
            dispatcher.Log("Could not open pipe (%s): 20 second wait timed out.\n", name);
            return -1;
        }
        // The peer is checked before the first frame is sent, so a refused server gets no request.
        if (fd >= 0 && !PeerIsTrusted(fd)) {
            platform::CloseLocalSocket(fd);
            fd = -1;
        }
        if (fd < 0) {
            dispatcher.Log("Could not open pipe (%s). Last error: %d\n", name, LastErrorNumber());
            return -1;
        }
    }
    // Sockets carry whole frames, so there is no read mode to set; without a connection the
    // step fails as it does for a pipe that was never opened.
    if (fd < 0) {
        dispatcher.Log("SetNamedPipeHandleState failed (%s). Last error: %d\n", name,
                       static_cast<int>(platform::kErrorInvalidHandle));
        return -1;
    }

    if (control != nullptr) {
        SetIoTimeout(fd, control->ioTimeoutMs);
        // Catches a Cancel that came while connecting, when there was no descriptor to shut down.
        if (!control->Attach(fd)) {
            platform::CloseLocalSocket(fd);
            dispatcher.Log("Exchange on pipe (%s) cancelled.\n", name);
            return -1;
        }
    }

    int result = 0;
    std::string request;
    while (dispatcher.HasMore()) {
        request.clear();
        dispatcher.NextRequest(request);
        if (!SendFrame(fd, request)) {
            dispatcher.Log("Write to pipe (%s) failed. Last error: %d\n", name, LastErrorNumber());
            result = -1;
            break;
        }
        if (!ReceiveFrame(fd, dispatcher)) {
            dispatcher.Log("Read from pipe (%s) failed. Last error: %d\n", name, LastErrorNumber());
            result = -1;
            break;
        }
    }
    if (control != nullptr) {
        // Must come before the close, or a late Cancel could shut down an unrelated descriptor
        // with the same number.
        control->Detach();
        if (result == 0 && control->IsCancelled()) result = -1;
    }
    platform::CloseLocalSocket(fd);
    return result;
}

}  // namespace Quillmar::NamedPipe
