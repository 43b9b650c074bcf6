#pragma once
// A key typed into a real X window as a user types it (XTest, through the server's own input path), timed
// until it shows on the screen: until a patch of the screen, read back from the X server, differs from
// what it showed before the key. Its own X connection, used from one thread at a time, so that the wait
// never runs on the window's own threads. Header-only; include it after Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zerva::bench {

class ScreenKeyEcho {
public:
    struct Patch {
        int x = 0, y = 0, width = 0, height = 0; // screen pixels
    };

    ScreenKeyEcho() : display_(XOpenDisplay(nullptr)) {}
    ~ScreenKeyEcho() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    ScreenKeyEcho(const ScreenKeyEcho&) = delete;
    ScreenKeyEcho& operator=(const ScreenKeyEcho&) = delete;

    bool connected() const { return display_ != nullptr; }

    // Keys go to `window` from now on, as a window manager would give it the focus.
    void focus(unsigned long window) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    // Presses and releases the key of `keysym`, then reads `patch` back every millisecond until at least
    // three of its pixels changed; the milliseconds from the press, or -1 when nothing changed within
    // `limitMs`.
    double type(KeySym keysym, Patch patch, int limitMs) {
        const std::vector<uint32_t> before = pixels(patch);
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        const auto pressed = std::chrono::steady_clock::now();
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XFlush(display_);
        for (;;) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
            if (changed(before, pixels(patch)) >= 3) return ms;
            if (ms > limitMs) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::vector<uint32_t> pixels(Patch patch) {
        std::vector<uint32_t> out;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), patch.x, patch.y,
                                  static_cast<unsigned>(patch.width), static_cast<unsigned>(patch.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return out;
        out.reserve(static_cast<size_t>(patch.width) * static_cast<size_t>(patch.height));
        for (int y = 0; y < patch.height; ++y)
            for (int x = 0; x < patch.width; ++x)
                out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

    // Pixels whose colour moved by more than a faint step in any channel.
    static int changed(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        if (a.size() != b.size()) return 0;
        int count = 0;
        for (size_t i = 0; i < a.size(); ++i)
            for (int shift : {0, 8, 16})
                if (std::abs(static_cast<int>((a[i] >> shift) & 0xff) - static_cast<int>((b[i] >> shift) & 0xff)) >
                    40) {
                    ++count;
                    break;
                }
        return count;
    }

    Display* display_;
};

} // namespace zerva::bench

// Xlib's macros that name Qt's enumerators too.
#undef Bool
#undef Status
#undef None
#undef Success
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose
#undef Always
#undef Unsorted
#undef CursorShape
