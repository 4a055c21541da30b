/*
 * Compares the latest frame's time from tick to tick and reports a stall once it has stood still
 * for 5000 ms.
 */
#include "engine/stallnotice.h"

namespace {

constexpr qint64 stallTime = 5000; // ms

} // namespace

StallNotice::Said StallNotice::tick(bool playing, GstClockTime latestFrame)
{
    if (!playing) {
        // The first tick after a pause then starts a full wait afresh, even on an unchanged frame.
        sinceSeen.invalidate();
        said = false;
        return Said::Nothing;
    }
    if (latestFrame != seen || !sinceSeen.isValid()) {
        const bool resumed = said && latestFrame != seen;
        if (resumed)
            g_print("New frames come again.\n");
        seen = latestFrame;
        sinceSeen.start();
        said = false;
        return resumed ? Said::Resumed : Said::Nothing;
    }
    // Frames that never came have not stopped: nothing waits on them.
    if (said || !GST_CLOCK_TIME_IS_VALID(seen) || sinceSeen.elapsed() < stallTime)
        return Said::Nothing;
    g_print("No new frame for %lld s: waiting for the server.\n", stallTime / 1000);
    // Keeps later ticks quiet until the frame's time changes or play stops.
    said = true;
    return Said::Stalled;
}
