#pragma once
// A real X window seen from outside, as a user's screen shows it: found by its title, its pixels read back,
// asked to close as a window manager's close button asks. Its own X connection, one thread at a time; cheap
// enough to poll every few milliseconds beside the program it watches, where a tool run per look (xdotool,
// ImageMagick's import) costs the watched program tens to hundreds of milliseconds of the same processors.
// Header-only; include it after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

namespace zerva::bench {

class XWindowProbe {
public:
    XWindowProbe() : display_(XOpenDisplay(nullptr)) {}
    ~XWindowProbe() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XWindowProbe(const XWindowProbe&) = delete;
    XWindowProbe& operator=(const XWindowProbe&) = delete;

    bool connected() const { return display_ != nullptr; }

    // A viewable top-level window titled `title`, 0 while there is none.
    unsigned long find(const std::string& title) {
        if (display_ == nullptr) return 0;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        unsigned long found = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // The mean brightness from 0 to 1 of a band of rows across the window's middle; -1 when it cannot be
    // read. A band, not the whole window: each look then costs the X server a few kilobytes, not megabytes.
    double meanBrightness(unsigned long window) {
        XWindowAttributes attributes{};
        if (display_ == nullptr || XGetWindowAttributes(display_, window, &attributes) == 0) return -1;
        const int rows = std::min(8, attributes.height);
        XImage* image = XGetImage(display_, window, 0, (attributes.height - rows) / 2,
                                  static_cast<unsigned>(attributes.width), static_cast<unsigned>(rows), AllPlanes,
                                  ZPixmap);
        if (image == nullptr) return -1;
        double sum = 0;
        long samples = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < attributes.width; x += 4) {
                const unsigned long pixel = XGetPixel(image, x, y);
                sum += static_cast<double>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 765.0;
                ++samples;
            }
        XDestroyImage(image);
        return samples > 0 ? sum / static_cast<double>(samples) : -1;
    }

    // Sends WM_DELETE_WINDOW, as a window manager does for its close button.
    void askToClose(unsigned long window) {
        if (display_ == nullptr) return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    Display* display_;
};

} // namespace zerva::bench

// Xlib's macros that name other libraries' identifiers too.
#undef Bool
#undef Status
#undef None
#undef Success
