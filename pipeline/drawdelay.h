#pragma once

#include "pipeline/gsthandles.h"

#include <gst/gst.h>

#include <memory>
#include <optional>

// Streams drawn side by side keep in step by waiting for each other: the frames of this one reach
// the sink later by a delay that its group sets, as an offset on a pad ahead of the sink. A flush
// starts the running time again, and the delay with it, at 0.
class DrawDelay
{
public:
    // When the sink draws a frame, on the pipeline's clock, as of the flushes counted.
    struct Schedule
    {
        GstClockTimeDiff drawnAt;
        guint64 flushes;
    };

    // delayedPad lies between the decoder and the sink, in the pipeline's streaming thread;
    // shiftedPad, after it, is the one other pad on the way whose offset others set.
    DrawDelay(GstElement *videoSink, GstPad *delayedPad, GstPad *shiftedPad);
    ~DrawDelay();
    DrawDelay(const DrawDelay &) = delete;
    DrawDelay &operator=(const DrawDelay &) = delete;

    // When the sink draws the frame of this timestamp, had it one, in the segment it plays now;
    // none until the pipeline plays and a frame has reached the sink since the last flush.
    std::optional<Schedule> drawTime(GstClockTime timestamp) const;
    // Draws every frame later by this much more, unless a flush came since schedule was read.
    void delay(const Schedule &schedule, GstClockTimeDiff more);

    struct State;

private:
    GstElement *sink; // lives as long as the pad, which the pipeline holds with it
    GstPad *pad;
    GstPadPtr shifted;
    GstPadPtr sinkPad;
    gulong probe = 0;
    gulong frameProbe = 0;
    std::shared_ptr<State> state;
};
