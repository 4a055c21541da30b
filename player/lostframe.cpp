#include "player/videoplayer.h"

#include <QDebug>

// Around a pause of the server a packet can go missing, and the frame with it. The frame that
// follows waits at the gate while the missing one is fetched, so that a step never skips one. A
// hole in the recording costs such a fetch too, which lands on that same frame.
void VideoPlayer::stepFrameMissing(const GstElement *steppedPipeline, GstClockTime expected, guint64 fetch)
{
    // A seek since, by a press or play, has done with the lost frame.
    if (steppedPipeline != pipeline.get() || playing || fetch != transport.stepFetch || transport.stepsOnTheirWay <= 0)
        return;
    qDebug() << "    a gap before the next frame, seeking to the frame at" << gint64(expected);
    fetchStepFrame(gint64(expected), transport.stepsOnTheirWay);
}
