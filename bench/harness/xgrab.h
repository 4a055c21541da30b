#pragma once

#include "xwatch.h"

#include <X11/Xlib.h>

// True when the pixels look like a decoded picture of the test recording: mostly dark (the
// ball pattern's background) with some bright pixels (ball and time text). An empty Qt widget
// is light grey and an empty GL window is uniformly dark, so neither passes.
bool looksLikeFrame(const XImage *image);

// Grabs one region of a window over its own X connection, through shared memory when it can.
class RegionGrabber
{
public:
    RegionGrabber(Display *display, Window window, PixelRect region);
    ~RegionGrabber();
    RegionGrabber(const RegionGrabber &) = delete;
    RegionGrabber &operator=(const RegionGrabber &) = delete;
    // The grabbed image, or null when the window cannot be read (not viewable yet).
    const XImage *grab();

private:
    Display *display;
    Window window;
    PixelRect region;
    XImage *image = nullptr;
    bool shared = false;
    struct ShmInfo;
    ShmInfo *shm = nullptr;
};
