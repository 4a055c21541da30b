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
    const gint64 from = fromSought ? *sought : origin->shown;
    // Until the frame comes, and tells its own time.
    const gint64 target = std::max<gint64>(from - origin->duration, 0);

    stepsIdle->stop();
    transport.stepTarget = target;
    transport.seekTo(target);
    qDebug() << "    seeking to the frame before" << from;
    fetchFrameBefore(from);
}
