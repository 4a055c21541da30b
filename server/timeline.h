#pragma once

#include <gst/gst.h>

namespace replay {

// The stream clock's last instant, 2192-04-10T23:47:16.854775807Z: positions on the wall clock
// pass through GStreamer as signed 64-bit nanoseconds, here counted since 1900.
constexpr GstClockTime kLastClockInstant = G_MAXINT64;

// Pieces of recording, each `recorded` long, alternate on the wall clock
// with holes of `missing`. Without gaps `recorded` is 0.
struct Gaps
{
    GstClockTime recorded = 0;
    GstClockTime missing = 0;
};

// Where the archive sits on the wall clock. The archive itself runs on
// without holes; with gaps its pieces are spread out along the wall clock.
struct Timeline
{
    GstClockTime origin = 0;   // nanoseconds since 1900 of the first frame
    GstClockTime duration = 0; // length of the archive
    Gaps gaps;

    // The recorded piece a position in the archive belongs to, counted from 0.
    GstClockTime pieceOf(GstClockTime position) const;
    // Wall-clock time of the frame at a position in the archive.
    GstClockTime wallClockOf(GstClockTime position) const;
    // Wall-clock time of the end of what the archive holds before a
    // position: where two pieces meet, the end of the earlier one.
    GstClockTime wallClockOfEnd(GstClockTime position) const;
    // Position in the archive of a wall-clock time at or after the origin.
    // A time in a hole is the start of the next piece: forward play begins
    // with its first frame, and reverse play, which plays what lies before a
    // position, with the last frame before the hole. Times past the end are the end.
    GstClockTime positionOf(GstClockTime wallClock) const;
    // Whether the end of the archive, holes included, comes by the clock's last instant.
    bool fitsClock() const;
};

} // namespace replay
