#pragma once

#include <gst/gst.h>

#include <QElapsedTimer>

// Says once in the log when a playing stream brings no new frame for a while, as a server does
// that waits out a hole in its recording instead of going on to the next recorded frame.
class StallNotice
{
public:
    // On each tick of the position timer: whether the window plays, and the latest frame's time.
    // True when it has just said so.
    bool tick(bool playing, GstClockTime latestFrame);

private:
    GstClockTime seen = GST_CLOCK_TIME_NONE;
    QElapsedTimer sinceSeen;
    bool said = false;
};
