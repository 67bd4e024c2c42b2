#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Request-and-reply exchanges with a local server over a named pipe. On Linux a pipe is a
// local socket in the user's private socket folder; each message travels as a frame of a
// 4-byte little-endian length and its bytes. The server must run as this user (or root).
namespace Quillmar::NamedPipe {

// Supplied by the caller: names the pipe, hands out the requests, takes the reply pieces.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One piece of the reply; complete for the piece that ends the server's message.
    virtual void OnReply(const char* data, size_t length, bool complete) = 0;
    virtual void NextRequest(std::string& request) = 0;
    // Whether another request is to be sent; also asked before the pipe is opened.
    virtual bool HasMore() = 0;
    // The full pipe name, such as "\\.\pipe\Agent".
    virtual const char* PipeName() = 0;
    // The exchange's diagnostics, in printf style.
    virtual void Log(const char* format, ...) = 0;
};

// Replies are handed out in pieces of at most this many bytes.
inline constexpr size_t kReplyPieceSize = 16384;
// How long a busy server is waited for.
inline constexpr uint32_t kBusyWaitMs = 20000;

class ExchangeControl;

// 0 after every request was answered, -1 on any failure (after a message to Log), also when
// the control was cancelled. Throws std::runtime_error("failed to convert char to wchar
// string") when the pipe name is too long to be a pipe name (260 UTF-16 units).
int Exchange(Dispatcher& dispatcher, uint32_t busyWaitMs = kBusyWaitMs,
             ExchangeControl* control = nullptr);

// Lets another thread end an exchange: Cancel makes the exchange that uses this control fail
// at once, even inside a blocking write or read, and every later one before it connects,
// until Reset. Also carries a limit for each single write or read of the exchange.
class ExchangeControl {
public:
    ExchangeControl() = default;
    ExchangeControl(const ExchangeControl&) = delete;
    ExchangeControl& operator=(const ExchangeControl&) = delete;

    void Cancel();
    bool IsCancelled() const;
    void Reset();

    // 0: a write or read waits as long as the server takes. Set before the exchange starts.
    uint32_t ioTimeoutMs = 0;

private:
    friend int Exchange(Dispatcher&, uint32_t, ExchangeControl*);
    // The connection of the exchange in progress; false when cancelled already.
    bool Attach(int fd);
    void Detach();

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    int fd_ = -1;
};

// The socket that stands for a pipe: the name after its "\\.\pipe\" prefix when that is 1 to
// 64 characters of [A-Za-z0-9._-] (and not "." or ".."), else "pipe-" and the upper-case hex
// MD5 of the whole name; ".sock" is appended. Long or odd names are hashed, never cut. Empty
// when the user's private socket folder is not available.
std::string SocketPathForPipe(const char* pipeName);

}  // namespace Quillmar::NamedPipe
