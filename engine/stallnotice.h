#pragma once

#include <gst/gst.h>

#include <QElapsedTimer>

// Says once in the log when a playing stream that brought frames brings no new one for a while, as
// a server does that waits out a hole in its recording instead of going on to the next recorded
// frame; and again when frames come again.
class StallNotice
{
public:
    enum class Said { Nothing, Stalled, Resumed };
    // On each tick of the position timer: whether the stream plays, and the latest frame's time.
    Said tick(bool playing, GstClockTime latestFrame);

private:
    GstClockTime seen = GST_CLOCK_TIME_NONE;
    QElapsedTimer sinceSeen;
    bool said = false;
};
