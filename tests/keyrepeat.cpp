#include "keyrepeat.h"

// Xlib's macros stay in this file.
#include <X11/XKBlib.h>

bool setKeyRepeat(int delayMs, int intervalMs)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const bool set = XkbSetAutoRepeatRate(display, XkbUseCoreKbd, unsigned(delayMs), unsigned(intervalMs));
    XSync(display, False);
    XCloseDisplay(display);
    return set;
}
