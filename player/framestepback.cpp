#include "player/videoplayer.h"

#include <QDebug>
#include <QTimer>

// The decoder needs the frames from the key frame before the one wanted, so a step back fetches
// them from the server and keeps them: the steps back through them are redraws. The frames after
// it flow as for a step forward.
void VideoPlayer::previousFrame()
{
    qDebug() << "Next frame (backward)";
    const std::optional<StepOrigin> origin = beginStep();
    if (!origin)
        return;
    // Back from a jump or a typed position made while paused, else from the frame shown.
    const std::optional<gint64> sought = transport.pendingTarget();
    const bool fromSought = sought && sought != transport.stepTarget;
    if (!fromSought && stepToKept(false))
        return;
    // Pressed again before the frame came: from the frames kept once it has, rather than another
    // fetch, which would cut the last one short.
    if (!fromSought && transport.stepsOnTheirWay > 0) {
        ++transport.backStepsWaiting;
        qDebug() << "    after the frame on its way";
        return;
    }
    stepBackFrom(fromSought ? *sought : origin->shown, origin->duration);
}

void VideoPlayer::stepBackFrom(gint64 from, gint64 duration)
{
    // Until the frame comes, and tells its own time.
    const gint64 target = std::max<gint64>(from - duration, 0);
    stepsIdle->stop();
    transport.stepTarget = target;
    transport.seekTo(target);
    qDebug() << "    seeking to the frame before" << from;
    fetchFrameBefore(from);
}

void VideoPlayer::takeWaitingStepsBack()
{
    while (transport.backStepsWaiting > 0 && transport.stepTarget) {
        --transport.backStepsWaiting;
        if (!stepToKept(false)) {
            const GstClockTime measured = stepGate->frameDuration();
            stepBackFrom(*transport.stepTarget, GST_CLOCK_TIME_IS_VALID(measured) ? gint64(measured) : 0);
            return;
        }
    }
}
