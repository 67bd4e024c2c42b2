#pragma once
// Programs under an X server of the test's own: the server (Xvfb on a free display) and a
// watcher of the top-level windows that other clients make on the server. Test and benchmark
// code only.
//
// Includes Xlib, which #defines names such as None, Status and Bool: include this header after
// every other one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace platform::x11test {

inline bool XvfbInstalled() {
    return access("/usr/bin/Xvfb", X_OK) == 0;
}

// Milliseconds left until the deadline, at least 0; for poll.
inline int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

// An X server of the test's own on a free display, gone when the object is.
class XvfbServer {
public:
    // screen: Xvfb's "-screen 0" geometry; extra: further arguments.
    explicit XvfbServer(const char* screen = "1280x1024x24", std::vector<std::string> extra = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // The child's copy of the write end sits at a number the parent's pipe does not use, so
        // dup2 always makes a fresh, inheritable descriptor.
        int childFd = std::max(fds[0], fds[1]) + 1;
        std::string fdText = std::to_string(childFd);
        // No reset when the last client goes: on a busy machine the next test's connection
        // would otherwise meet a server still resetting and be refused.
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fdText, "-screen", "0",
                                         screen,          "-nolisten",  "tcp",  "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&pfd, 1, 30000) > 0) {
            char buffer[16];
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<size_t>(got));
        }
        close(fds[0]);
        if (const size_t end = number.find('\n'); end != std::string::npos) {
            display_.assign(1, ':').append(number, 0, end);
        }
    }

    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Empty when the server did not come up.
    const std::string& Display() const { return display_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The window's property as the server holds it; items of format 32 come as longs, as Xlib
// gives them. Empty when the window has no such property.
inline std::vector<unsigned char> WindowProperty(::Display* display, ::Window id, const char* name,
                                                 Atom* type = nullptr, int* format = nullptr) {
    Atom atom = XInternAtom(display, name, False);
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> bytes;
    if (XGetWindowProperty(display, id, atom, 0, 1 << 20, False, AnyPropertyType, &actualType,
                           &actualFormat, &count, &remaining, &data) == Success &&
        data) {
        size_t unit = actualFormat == 32 ? sizeof(long) : actualFormat / 8;
        bytes.assign(data, data + count * unit);
    }
    if (data) XFree(data);
    if (type) *type = actualType;
    if (format) *format = actualFormat;
    return bytes;
}

// A property of format 32 as its items.
inline std::vector<long> WindowPropertyLongs(::Display* display, ::Window id, const char* name) {
    std::vector<unsigned char> bytes = WindowProperty(display, id, name);
    std::vector<long> values(bytes.size() / sizeof(long));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(long));
    return values;
}

// The window's WM_CLASS: its instance name and class name; nothing when it has none.
inline std::optional<std::pair<std::string, std::string>> WindowClass(::Display* display,
                                                                      ::Window id) {
    XClassHint hint{};
    if (XGetClassHint(display, id, &hint) == 0) return std::nullopt;
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "",
                                              hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}

// The top-level windows other clients make on the server, as its events report them: a
// connection of its own that listens on the root window. Make it before the program starts, so
// that no window is missed.
class TopLevelWatcher {
public:
    struct Geometry {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Geometry&) const = default;
    };
    struct Track {
        ::Window id = 0;
        std::vector<Geometry> geometries;  // at creation, then after every change
        bool mapped = false;
        std::chrono::steady_clock::time_point mappedAt;
    };

    explicit TopLevelWatcher(const std::string& display) {
        peer_ = XOpenDisplay(display.c_str());
        if (peer_ == nullptr) return;
        XSelectInput(peer_, DefaultRootWindow(peer_), SubstructureNotifyMask);
        XSync(peer_, False);
    }
    ~TopLevelWatcher() {
        if (peer_ != nullptr) XCloseDisplay(peer_);
    }
    TopLevelWatcher(const TopLevelWatcher&) = delete;
    TopLevelWatcher& operator=(const TopLevelWatcher&) = delete;

    ::Display* Peer() const { return peer_; }
    // The first window made since the watcher started; null before.
    const Track* First() const { return tracks_.empty() ? nullptr : &tracks_.front(); }

    // Takes the server's events until done() holds or the time is up; done() is asked before
    // the first wait and after each batch of events. False on time-out.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        if (peer_ == nullptr) return false;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (XPending(peer_) > 0) {
                XEvent event;
                XNextEvent(peer_, &event);
                Take(event);
            }
            if (done()) return true;
            pollfd pfd{ConnectionNumber(peer_), POLLIN, 0};
            if (poll(&pfd, 1, MsUntil(deadline)) == 0) return done();
        }
    }

private:
    Track* Find(::Window id) {
        for (Track& track : tracks_) {
            if (track.id == id) return &track;
        }
        return nullptr;
    }

    void Take(const XEvent& event) {
        switch (event.type) {
            case CreateNotify: {
                const XCreateWindowEvent& e = event.xcreatewindow;
                tracks_.push_back({e.window, {{e.x, e.y, e.width, e.height}}, false, {}});
                break;
            }
            case ConfigureNotify: {
                const XConfigureEvent& e = event.xconfigure;
                Track* track = Find(e.window);
                const Geometry geometry{e.x, e.y, e.width, e.height};
                if (track != nullptr && track->geometries.back() != geometry) {
                    track->geometries.push_back(geometry);
                }
                break;
            }
            case MapNotify:
                if (Track* track = Find(event.xmap.window); track != nullptr && !track->mapped) {
                    track->mapped = true;
                    track->mappedAt = std::chrono::steady_clock::now();
                }
                break;
            case UnmapNotify:
                if (Track* track = Find(event.xunmap.window)) track->mapped = false;
                break;
            default:
                break;
        }
    }

    ::Display* peer_ = nullptr;
    std::vector<Track> tracks_;
};

}  // namespace platform::x11test
