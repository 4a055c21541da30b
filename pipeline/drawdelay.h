#pragma once

#include "pipeline/gsthandles.h"

#include <gst/gst.h>

#include <memory>
#include <optional>

// Streams drawn side by side keep in step by waiting for each other: the frames of this one reach
// the sink later by a delay that its group sets, added to the offset of the pad that feeds the
// sink. A flush starts the running time again, and the offset with it, at 0 (see
// rebaseLateStartsAfterSeeks, which shares the pad). Its holes waited out, a stream beside others
// has the pad's offset set by no one else after the first frame of a flush; were a change of the
// other's lost to one of these, the next schedule read shows it, and the delay set then mends it.
class DrawDelay
{
public:
    // When the sink draws a frame, on the pipeline's clock, as of the flushes counted.
    struct Schedule
    {
        GstClockTimeDiff drawnAt;
        guint64 flushes;
    };

    // padBeforeSink is the source pad that feeds videoSink.
    DrawDelay(GstElement *videoSink, GstPad *padBeforeSink);
    ~DrawDelay();
    DrawDelay(const DrawDelay &) = delete;
    DrawDelay &operator=(const DrawDelay &) = delete;

    // When the sink draws the frame of this timestamp, had it one, in the segment it plays now;
    // none until the pipeline plays and a frame has reached the sink since the last flush.
    std::optional<Schedule> drawTime(GstClockTime timestamp) const;
    // The flushes counted so far.
    guint64 flushes() const;
    // Draws every frame later by this much more, unless a flush came since schedule was read.
    void delay(const Schedule &schedule, GstClockTimeDiff more);

    struct State;

private:
    GstElement *sink; // lives as long as the pad, which the pipeline holds with it
    GstPadPtr pad;
    GstPadPtr sinkPad;
    gulong probe = 0;
    gulong frameProbe = 0;
    std::shared_ptr<State> state;
};
