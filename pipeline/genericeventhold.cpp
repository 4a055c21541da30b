#include "pipeline/genericeventhold.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

void holdGenericEventList()
{
    // Never closed: it is what keeps the list.
    static Display *const held = [] {
        Display *display = XOpenDisplay(nullptr);
        int major = 0;
        int minor = 0;
        if (display)
            XGEQueryVersion(display, &major, &minor);
        return display;
    }();
    static_cast<void>(held);
}
