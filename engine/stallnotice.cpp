#include "engine/stallnotice.h"

namespace {

constexpr qint64 stallTime = 5000; // ms

} // namespace

bool StallNotice::tick(bool playing, GstClockTime latestFrame)
{
    if (!playing) {
        sinceSeen.invalidate();
        said = false;
        return false;
    }
    if (latestFrame != seen || !sinceSeen.isValid()) {
        if (said && latestFrame != seen)
            g_print("New frames come again.\n");
        seen = latestFrame;
        sinceSeen.start();
        said = false;
        return false;
    }
    if (said || sinceSeen.elapsed() < stallTime)
        return false;
    g_print("No new frame for %lld s: waiting for the server.\n", stallTime / 1000);
    said = true;
    return true;
}
