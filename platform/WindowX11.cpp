// The X11 back end. Xlib's headers stay in this file: they #define Status, None, Bool, True,
// False and Success, and name global types Window, Font and Time.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/WindowDriver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace platform {

namespace {

// Protocol errors, by connection. Xlib's handler is process-wide and its default ends the
// process; ours records the first error until the caller looks.
std::mutex gErrorMutex;
std::unordered_map<Display*, int> gErrors;

int RecordXError(Display* display, XErrorEvent* event) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    // An existing entry is left alone, so the first error survives the follow-up errors it tends
    // to cause.
    gErrors.try_emplace(display, event->error_code);
    return 0;
}

// The exit handler below decides what a lost connection means.
int IgnoreXIoError(Display*) {
    return 0;
}

void InstallErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(RecordXError);
        XSetIOErrorHandler(IgnoreXIoError);
    });
}

// The first protocol error since the last call (0: none), after the server has answered
// every request so far.
int TakeXError(Display* display) {
    // Must come before the lock: errors arrive during XSync, which then calls RecordXError on this
    // thread, and that takes the same non-recursive mutex.
    XSync(display, False);
    std::lock_guard<std::mutex> lock(gErrorMutex);
    auto it = gErrors.find(display);
    if (it == gErrors.end()) return 0;
    int code = it->second;
    gErrors.erase(it);
    return code;
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Runs on the same clock as the timer descriptor, so Wait can hand a deadline counted in these
// milliseconds to an absolute timer.
uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Windows' virtual-key code of a key, 0 for keys the window procedure is not told about.
uint32_t KeyCodeFor(KeySym sym) {
    // Letters, digits and function keys have consecutive keysyms, so an offset is enough: XK_c is
    // 2 past XK_a and gives 'C'. Both letter cases end up as the upper-case code.
    if (sym >= XK_a && sym <= XK_z) return static_cast<uint32_t>('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<uint32_t>('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<uint32_t>('0' + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F12) return kKeyF1 + static_cast<uint32_t>(sym - XK_F1);
    switch (sym) {
        case XK_Return:
        case XK_KP_Enter:
            return kKeyReturn;
        case XK_BackSpace:
            return kKeyBack;
        case XK_Tab:
            return kKeyTab;
        case XK_Escape:
            return kKeyEscape;
        case XK_space:
            return kKeySpace;
        case XK_Left:
            return kKeyLeft;
        case XK_Up:
            return kKeyUp;
        case XK_Right:
            return kKeyRight;
        case XK_Down:
            return kKeyDown;
        case XK_Delete:
            return kKeyDelete;
        default:
            return 0;
    }
}

// The shift and width of a colour mask, for visuals whose layout is not ours.
struct Channel {
    int shift = 0;
    int bits = 0;
    // Shifts the mask down to its lowest set bit, then counts the run of ones: the mask 0x07E0
    // gives shift 5 and bits 6. A zero mask returns first, because the first loop would never end
    // on it.
    explicit Channel(unsigned long mask) {
        if (!mask) return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    unsigned long Place(uint32_t value8) const {
        if (!bits) return 0;
        // Fits the 8-bit value by dropping low bits or appending zeros: 0xFF in 6 bits is 0xFF >>
        // 2 = 63, and in 10 bits 255 << 2 = 1020.
        unsigned long value = bits >= 8 ? value8 << (bits - 8) : value8 >> (8 - bits);
        return value << shift;
    }
};

struct X11Native final : NativeWindow {
    ::Window id = 0;
    GC gc = nullptr;
    ::Window parent = 0;
    // Serial of our last configure request: ConfigureNotify events older than it describe a
    // geometry we have since replaced.
    unsigned long configureSerial = 0;
    // Another client destroyed it: the id may already name someone else's window.
    bool destroyedByServer = false;
};

X11Native* NativeOf(const WindowState& state) {
    return static_cast<X11Native*>(state.native.get());
}

// Indexes both kAtomNames and atoms_. The names must stand in the same order, and a new entry goes
// before kAtomCount, which sizes both arrays.
enum AtomIndex {
    kWmProtocols,
    kWmDeleteWindow,
    kWmState,
    kMotifWmHints,
    kNetWmName,
    kNetWmIcon,
    kNetWmPid,
    kUtf8String,
    kAtomCount
};
const char* const kAtomNames[kAtomCount] = {
    "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_STATE",    "_MOTIF_WM_HINTS",
    "_NET_WM_NAME", "_NET_WM_ICON",     "_NET_WM_PID", "UTF8_STRING",
};

// The largest icon side we hand to the window manager; bigger images are skipped.
constexpr int32_t kMaxIconSide = 1024;

// Divides the alpha back out, rounding to nearest by adding half of it: channel 64 at alpha 128
// gives (16320 + 64) / 128 = 128. Alpha 0 has no colour to recover, and a channel larger than its
// alpha is capped at 255.
uint8_t Unpremultiply(uint32_t channel, uint32_t alpha) {
    if (alpha == 0) return 0;
    uint32_t value = (channel * 255 + alpha / 2) / alpha;
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// Turns driver calls into Xlib requests and X events into calls of the Input functions.
// CreateNative enters a window in windows_, PullEvents takes the queued events, and Translate
// finds their window there. Wait sleeps until the connection, the timer or Wake has something.
// Once lost_ is set the server is gone, and methods leave out the requests that need it.
class X11Driver final : public WindowDriver {
public:
    // Takes over the connection and both descriptors, which the destructor closes. The exit
    // handler goes in before the first round trip, so a server that dies during set-up sets lost_
    // instead of ending the process. ChooseVisual needs screen_ and root_.
    X11Driver(Display* display, int wakeFd, int timerFd)
        : display_(display), wakeFd_(wakeFd), timerFd_(timerFd) {
        screen_ = DefaultScreen(display_);
        root_ = RootWindow(display_, screen_);
        XSetIOErrorExitHandler(display_, &X11Driver::OnConnectionLost, this);
        XInternAtoms(display_, const_cast<char**>(kAtomNames), kAtomCount, False, atoms_);
        ChooseVisual();
        cursor_ = XCreateFontCursor(display_, XC_left_ptr);
    }

    // Server resources are freed while the connection is still open. The error entry is erased
    // after XCloseDisplay, which can still record one; a later connection at the same address
    // would otherwise inherit it.
    ~X11Driver() override {
        if (cursor_) XFreeCursor(display_, cursor_);
        if (ownColormap_) XFreeColormap(display_, colormap_);
        XCloseDisplay(display_);
        {
            std::lock_guard<std::mutex> lock(gErrorMutex);
            gErrors.erase(display_);
        }
        close(wakeFd_);
        close(timerFd_);
    }

    const char* Name() const override { return "x11"; }

    Size ScreenSize() const override {
        return {DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
    }

    Point CursorPos() const override {
        if (lost_) return {};
        ::Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask)) {
            return {};
        }
        return {rootX, rootY};
    }

    uint64_t NowMs() const override { return MonotonicMs(); }

    // Works in two checked stages: the window with its graphics context, then its properties and
    // title. Xlib hands out an id before the server has judged the request, so success is known
    // once TakeXError has waited for the answer. A failure at either stage leaves no entry in
    // windows_ and no native part in state.
    bool CreateNative(WindowState& state, const WindowCreateInfo& info,
                      std::string* error) override {
        if (lost_) {
            SetError(error, "the connection to the X server is lost");
            return false;
        }
        // Clears errors left by earlier unchecked requests, which would otherwise be blamed on
        // this window.
        TakeXError(display_);
        XSetWindowAttributes attributes{};
        attributes.background_pixmap = None;
        // Border and colormap must be given because the depth can differ from the root's. Their
        // defaults are copied from the parent, and the server then answers BadMatch.
        attributes.border_pixel = 0;
        attributes.colormap = colormap_;
        attributes.bit_gravity = NorthWestGravity;
        attributes.event_mask = ExposureMask | StructureNotifyMask | PropertyChangeMask |
                                ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                                EnterWindowMask | LeaveWindowMask | KeyPressMask;
        const Rect& r = state.rect;
        ::Window id = XCreateWindow(
            display_, root_, r.left, r.top, static_cast<unsigned>(r.Width()),
            static_cast<unsigned>(r.Height()), 0, depth_, InputOutput, visual_,
            CWBackPixmap | CWBorderPixel | CWColormap | CWBitGravity | CWEventMask, &attributes);
        auto native = std::make_unique<X11Native>();
        native->id = id;
        native->parent = root_;
        if (id) native->gc = XCreateGC(display_, id, 0, nullptr);
        if (int code = TakeXError(display_); code != 0 || !id || !native->gc) {
            if (native->gc) XFreeGC(display_, native->gc);
            if (id) XDestroyWindow(display_, id);
            XSync(display_, False);
            // Freeing ids the server never accepted raises errors of its own. They are dropped
            // here, while code still holds the one to report.
            TakeXError(display_);
            SetError(error, "the X server refused the window (error " + std::to_string(code) + ")");
            return false;
        }
        // The map keeps the address, so state must stay where it is until DestroyNative. The
        // native part is stored before SetProperties and SetTitle, which look it up, and it lets
        // DestroyNative undo everything if they fail.
        windows_[id] = &state;
        state.native = std::move(native);
        SetProperties(state, info);
        SetTitle(state);
        if (int code = TakeXError(display_); code != 0) {
            DestroyNative(state);
            SetError(error, "the X server refused the window's properties (error " +
                                std::to_string(code) + ")");
            return false;
        }
        return true;
    }

    // A second call finds no native part and returns. The entry leaves windows_ first, so events
    // still queued for the id find no window in Translate and are dropped.
    void DestroyNative(WindowState& state) override {
        X11Native* native = NativeOf(state);
        if (!native) return;
        windows_.erase(native->id);
        // After a lost connection these only free Xlib's own memory.
        XFreeGC(display_, native->gc);
        if (!native->destroyedByServer) XDestroyWindow(display_, native->id);
        if (!lost_) XFlush(display_);
        state.native.reset();
    }

    void SetTitle(WindowState& state) override {
        X11Native* native = NativeOf(state);
        if (!native || lost_) return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(state.title.data());
        int length = static_cast<int>(state.title.size());
        XChangeProperty(display_, native->id, atoms_[kNetWmName], atoms_[kUtf8String], 8,
                        PropModeReplace, bytes, length);
        XChangeProperty(display_, native->id, XA_WM_NAME, atoms_[kUtf8String], 8, PropModeReplace,
                        bytes, length);
    }

    void MoveResize(WindowState& state) override {
        X11Native* native = NativeOf(state);
        if (!native || lost_) return;
        // Takes the number the next request will get, so nothing may be sent between these two
        // lines. An event carries the number of the last request the server had handled, which
        // lets Translate tell an old geometry from this one.
        native->configureSerial = NextRequest(display_);
        XMoveResizeWindow(display_, native->id, state.rect.left, state.rect.top,
                          static_cast<unsigned>(state.rect.Width()),
                          static_cast<unsigned>(state.rect.Height()));
    }

    void Show(WindowState& state) override {
        X11Native* native = NativeOf(state);
        if (native && !lost_) XMapRaised(display_, native->id);
    }

    // Xlib sends this as a message to the root window, so it is up to a window manager to act. The
    // outcome comes back as a change of WM_STATE.
    void Minimize(WindowState& state) override {
        X11Native* native = NativeOf(state);
        if (native && !lost_) XIconifyWindow(display_, native->id, screen_);
    }

    // With owner_events False, pointer events are reported relative to this window wherever the
    // pointer is. Coordinates can then be negative or past the edge, which is why Translate tests
    // Inside.
    void GrabPointer(WindowState& state) override {
        X11Native* native = NativeOf(state);
        if (!native || lost_) return;
        // Refused while another client holds a grab; the press's own grab still brings the
        // release here.
        XGrabPointer(display_, native->id, False,
                     ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                         LeaveWindowMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    }

    void UngrabPointer(WindowState&) override {
        if (!lost_) XUngrabPointer(display_, CurrentTime);
    }

    // Expects rows of 4-byte pixels, strideBytes apart, and draws them at the window's top left.
    // True means the request was issued; a refusal by the server would come later as a recorded
    // error.
    bool Present(WindowState& state, const uint8_t* pixels, int32_t width, int32_t height,
                 size_t strideBytes) override {
        X11Native* native = NativeOf(state);
        if (!native || lost_) return false;
        if (strideBytes > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
        // Both sides are the image, not Xlib's copy: it must not free our pixels.
        XImage* image = nullptr;
        std::vector<char> converted;
        if (directPixels_) {
            image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(pixels)),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                                 static_cast<int>(strideBytes));
        } else {
            // Created without data and with stride 0, so that Xlib works out bytes_per_line: 3
            // pixels of 16 bits are 6 bytes, padded to 8. The buffer is sized from that and must
            // outlive XPutImage.
            image =
                XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr,
                             static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
            if (image) {
                converted.resize(static_cast<size_t>(image->bytes_per_line) * height);
                image->data = converted.data();
                Convert(image, pixels, width, height, strideBytes);
            }
        }
        if (!image) return false;
        XPutImage(display_, native->id, native->gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        // Detached before XDestroyImage, which would otherwise release it. XPutImage has copied
        // the pixels by now, so the caller may reuse its buffer.
        image->data = nullptr;
        XDestroyImage(image);
        return true;
    }

    uint64_t NativeId(const WindowState& state) const override {
        X11Native* native = NativeOf(state);
        return native ? native->id : 0;
    }

    // XPending sends our requests and reads what has come in. It can also be the call that
    // discovers a broken connection, so lost_ is tested again on each turn.
    void PullEvents() override {
        while (!lost_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            Translate(event);
        }
    }

    // Sleeps until an X event, the deadline or Wake. Every path returns true, whatever ended the
    // wait, so the result does not tell which it was.
    bool Wait(uint64_t deadlineMs) override {
        if (!lost_) {
            // poll knows nothing of Xlib's buffers. Unsent requests must go out first, or the
            // events they cause would not come. Events Xlib has already read no longer make the
            // socket readable, so they are checked before sleeping.
            XFlush(display_);
            if (XEventsQueued(display_, QueuedAlready) > 0) return true;
        }
        itimerspec when{};
        // The largest value means no deadline: the time stays zero, which disarms the timer,
        // including one left from an earlier call. A deadline already reached returns before the
        // timer is set; that covers 0 too, which would disarm it.
        if (deadlineMs != std::numeric_limits<uint64_t>::max()) {
            if (deadlineMs <= NowMs()) return true;
            // Splits the absolute time: 12345 ms becomes 12 s and 345000000 ns.
            when.it_value.tv_sec = static_cast<time_t>(deadlineMs / 1000);
            when.it_value.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000;
        }
        timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        // A lost connection would report itself ready for ever.
        if (!lost_) fds[2].fd = ConnectionNumber(display_);
        if (poll(fds, 3, -1) < 0 && errno != EINTR) return true;
        uint64_t count = 0;
        // Reading resets the counter, so several Wake calls can end one wait together. Left
        // unread, it would make the next poll return at once.
        if (fds[0].revents & POLLIN) (void)!read(wakeFd_, &count, sizeof count);
        if (fds[1].revents & POLLIN) (void)!read(timerFd_, &count, sizeof count);
        return true;
    }

    // Uses nothing but the eventfd, so another thread can call it while the loop sleeps. The
    // counter keeps the signal if it comes before poll starts.
    void Wake() override {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }

    void Sync() override {
        if (!lost_) XSync(display_, False);
    }

    bool Lost() const override { return lost_; }

private:
    // Xlib calls this from inside whichever call met the broken connection, so lost_ can change in
    // the middle of a method. The constructor registered the driver's address, so the object must
    // not move.
    static void OnConnectionLost(Display*, void* self) {
        static_cast<X11Driver*>(self)->lost_ = true;
    }

    void ChooseVisual() {
        XVisualInfo info{};
        if (XMatchVisualInfo(display_, screen_, 32, TrueColor, &info)) {
            visual_ = info.visual;
            depth_ = 32;
            colormap_ = XCreateColormap(display_, root_, visual_, AllocNone);
            ownColormap_ = true;
        } else {
            visual_ = DefaultVisual(display_, screen_);
            depth_ = DefaultDepth(display_, screen_);
            colormap_ = DefaultColormap(display_, screen_);
        }
        int bitsPerPixel = 0;
        int count = 0;
        // Depth does not tell how much room a pixel takes: depth 24 commonly uses 32 bits. The
        // server's format list does. Without a match the value stays 0 and Present converts.
        if (XPixmapFormatValues* formats = XListPixmapFormats(display_, &count)) {
            for (int i = 0; i < count; ++i) {
                if (formats[i].depth == depth_) bitsPerPixel = formats[i].bits_per_pixel;
            }
            XFree(formats);
        }
        // Our 0xAARRGGBB words are the visual's pixels as they are when the server takes
        // 32-bit pixels least significant byte first with red, green and blue where ours are.
        directPixels_ = bitsPerPixel == 32 && ImageByteOrder(display_) == LSBFirst &&
                        visual_->red_mask == 0xFF0000 && visual_->green_mask == 0xFF00 &&
                        visual_->blue_mask == 0xFF;
    }

    // XPutPixel writes in the image's own pixel size and byte order, so placing the channels is
    // enough here. Alpha is not read, and premultiplied colours come out as if laid over black.
    void Convert(XImage* image, const uint8_t* pixels, int32_t width, int32_t height,
                 size_t strideBytes) const {
        Channel red(visual_->red_mask), green(visual_->green_mask), blue(visual_->blue_mask);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = pixels + y * strideBytes;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = row + x * 4;  // blue, green, red, alpha
                XPutPixel(image, x, y, red.Place(p[2]) | green.Place(p[1]) | blue.Place(p[0]));
            }
        }
    }

    // Needs the native part in place. Nothing is checked here: the first error waits in gErrors
    // for the TakeXError that follows in CreateNative. The window is still unmapped, so a window
    // manager finds the properties set when it first handles it.
    void SetProperties(WindowState& state, const WindowCreateInfo& info) {
        ::Window id = NativeOf(state)->id;
        std::string className = info.className;
        XClassHint classHint{className.data(), className.data()};
        XSetClassHint(display_, id, &classHint);
        // Announces that we handle the close request, which then reaches Translate as a
        // ClientMessage. Without it, window managers commonly cut the client's connection instead.
        Atom deleteWindow = atoms_[kWmDeleteWindow];
        XSetWMProtocols(display_, id, &deleteWindow, 1);

        // Flags (decorations given), functions, decorations (none), input mode, status.
        long motifHints[5] = {2, 0, 0, 0, 0};
        XChangeProperty(display_, id, atoms_[kMotifWmHints], atoms_[kMotifWmHints], 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(motifHints), 5);

        XSizeHints sizeHints{};
        sizeHints.flags = USPosition | USSize | PPosition | PSize;
        sizeHints.x = state.rect.left;
        sizeHints.y = state.rect.top;
        sizeHints.width = state.rect.Width();
        sizeHints.height = state.rect.Height();
        XSetWMNormalHints(display_, id, &sizeHints);

        XWMHints wmHints{};
        wmHints.flags = InputHint | StateHint;
        wmHints.input = True;
        wmHints.initial_state = NormalState;
        XSetWMHints(display_, id, &wmHints);

        long pid = static_cast<long>(getpid());
        XChangeProperty(display_, id, atoms_[kNetWmPid], XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);

        // Format-32 data is an array of long whatever the size of long.
        std::vector<long> icon;
        for (const IconImage& image : info.icons) {
            if (image.width < 1 || image.height < 1 || image.width > kMaxIconSide ||
                image.height > kMaxIconSide ||
                image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
                continue;
            }
            // Each image is its width, its height and then its pixels, all in one array: a 2 x 1
            // icon takes 4 entries.
            icon.push_back(image.width);
            icon.push_back(image.height);
            for (uint32_t pixel : image.pixels) {
                uint32_t alpha = pixel >> 24;
                if (image.premultiplied) {
                    pixel = alpha << 24 | uint32_t{Unpremultiply(pixel >> 16 & 0xFF, alpha)} << 16 |
                            uint32_t{Unpremultiply(pixel >> 8 & 0xFF, alpha)} << 8 |
                            Unpremultiply(pixel & 0xFF, alpha);
                }
                icon.push_back(static_cast<long>(pixel));
            }
        }
        if (!icon.empty()) {
            XChangeProperty(display_, id, atoms_[kNetWmIcon], XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(icon.data()),
                            static_cast<int>(icon.size()));
        }
        if (cursor_) XDefineCursor(display_, id, cursor_);
    }

    WindowState* Find(::Window id) const {
        auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : it->second;
    }

    static bool Inside(const WindowState& state, int x, int y) {
        return x >= 0 && y >= 0 && x < state.rect.Width() && y < state.rect.Height();
    }

    // WM_STATE's first word: 3 is iconic, 1 normal, 0 withdrawn.
    bool ReadIconic(::Window id) const {
        // A missing property, another type and a failed request all read as not iconic.
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        bool iconic = false;
        if (XGetWindowProperty(display_, id, atoms_[kWmState], 0, 2, False, atoms_[kWmState], &type,
                               &format, &count, &remaining, &data) == Success &&
            data && format == 32 && count >= 1) {
            iconic = reinterpret_cast<long*>(data)[0] == IconicState;
        }
        if (data) XFree(data);
        return iconic;
    }

    Rect ConfiguredRect(const WindowState& state, const XConfigureEvent& event) const {
        Rect rect = state.rect;
        int x = event.x, y = event.y;
        // Real events are relative to the parent, which a window manager's frame replaces;
        // synthetic ones (ICCCM) carry root coordinates already.
        if (!event.send_event && NativeOf(state)->parent != root_) {
            ::Window child = 0;
            // Maps our top left corner to the root: in a frame at 300,200, a window reported at
            // 4,24 becomes 304,224.
            XTranslateCoordinates(display_, event.window, root_, 0, 0, &x, &y, &child);
        }
        rect.left = x;
        rect.top = y;
        rect.right = x + event.width;
        rect.bottom = y + event.height;
        return rect;
    }

    void Translate(const XEvent& event) {
        WindowState* state = Find(event.xany.window);
        if (!state) return;
        WindowState& s = *state;
        switch (event.type) {
            case ButtonPress:
                if (event.xbutton.button != Button1) break;
                // A press or motion inside proves that the pointer is here even if no EnterNotify
                // came. During a grab the position may lie outside, hence the test.
                if (Inside(s, event.xbutton.x, event.xbutton.y)) InputPointerEntered(s);
                InputButton(s, true, {event.xbutton.x, event.xbutton.y},
                            static_cast<uint32_t>(event.xbutton.time));
                break;
            case ButtonRelease:
                if (event.xbutton.button != Button1) break;
                InputButton(s, false, {event.xbutton.x, event.xbutton.y},
                            static_cast<uint32_t>(event.xbutton.time));
                break;
            case MotionNotify:
                if (Inside(s, event.xmotion.x, event.xmotion.y)) InputPointerEntered(s);
                InputMouseMove(s, {event.xmotion.x, event.xmotion.y});
                break;
            case EnterNotify:
                if (event.xcrossing.mode != NotifyGrab) InputPointerEntered(s);
                break;
            case LeaveNotify:
                // Another client's grab takes the pointer away from our capture.
                if (event.xcrossing.mode == NotifyGrab) InputCaptureLost(s);
                InputPointerLeft(s);
                break;
            case KeyPress: {
                // XLookupKeysym wants a writable event, hence the copy. Index 0 is the key without
                // modifiers, so holding Shift does not change the code.
                XKeyEvent key = event.xkey;
                if (uint32_t code = KeyCodeFor(XLookupKeysym(&key, 0))) InputKey(s, code);
                break;
            }
            case ClientMessage:
                if (event.xclient.message_type == atoms_[kWmProtocols] &&
                    event.xclient.format == 32 &&
                    static_cast<Atom>(event.xclient.data.l[0]) == atoms_[kWmDeleteWindow]) {
                    InputCloseRequest(s);
                }
                break;
            case Expose:
                // The count says how many Expose events of the same series still follow, so a
                // series leads to one repaint, at its end.
                if (event.xexpose.count == 0) InputExposed(s);
                break;
            case ConfigureNotify:
                // With configureSerial 120, an event numbered 119 was sent before the server
                // handled our move and is dropped; 120 or later is taken. Applying the old one
                // would bring back a rectangle already replaced.
                if (event.xconfigure.serial < NativeOf(s)->configureSerial) break;
                InputConfigured(s, ConfiguredRect(s, event.xconfigure));
                break;
            case DestroyNotify:
                // Only the window itself: StructureNotifyMask reports nothing of its children.
                if (event.xdestroywindow.window != event.xdestroywindow.event) break;
                // Set before InputDestroyed, so that a DestroyNative reached from there does not
                // destroy the id again.
                NativeOf(s)->destroyedByServer = true;
                InputDestroyed(s);
                break;
            case ReparentNotify:
                NativeOf(s)->parent = event.xreparent.parent;
                break;
            case MapNotify:
                InputIconic(s, false);
                break;
            case UnmapNotify:
                // The server ends a pointer grab when its window stops being viewable, so the
                // capture is over.
                InputCaptureLost(s);
                break;
            case PropertyNotify:
                if (event.xproperty.atom == atoms_[kWmState]) {
                    InputIconic(s, ReadIconic(event.xproperty.window));
                }
                break;
            default:
                break;
        }
    }

    Display* display_;
    int wakeFd_;
    int timerFd_;
    int screen_ = 0;
    ::Window root_ = 0;
    Atom atoms_[kAtomCount] = {};
    Visual* visual_ = nullptr;
    int depth_ = 0;
    Colormap colormap_ = 0;
    bool ownColormap_ = false;
    bool directPixels_ = false;
    Cursor cursor_ = 0;
    bool lost_ = false;
    // Does not own the states: an entry lasts from CreateNative to DestroyNative.
    std::unordered_map<::Window, WindowState*> windows_;
};

}  // namespace

// Puts the error handlers in place before opening the connection, so its errors do not meet Xlib's
// defaults. On failure it returns null with a reason in error, after closing whatever had been
// opened.
std::unique_ptr<WindowDriver> OpenX11Driver(std::string* error) {
    InstallErrorHandlers();
    const char* name = XDisplayName(nullptr);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        SetError(error, std::string("cannot open the X display \"") + (name ? name : "") + "\"");
        return nullptr;
    }
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (wakeFd < 0 || timerFd < 0) {
        // The text is made from errno before the close calls below, which may overwrite it.
        SetError(error, std::string("cannot make the loop's descriptors: ") + strerror(errno));
        if (wakeFd >= 0) close(wakeFd);
        if (timerFd >= 0) close(timerFd);
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11Driver>(display, wakeFd, timerFd);
}

}  // namespace platform
