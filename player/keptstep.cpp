#include "player/videoplayer.h"

#include "pipeline/stepgate.h"

#include <QDebug>

// A step to a frame the gate kept is a redraw: no seek, and nothing asked of the server.
bool VideoPlayer::stepToKept(bool later)
{
    // The frames on their way may be on screen already, before the window has heard of them.
    if (transport.stepsOnTheirWay > 0 && !stepGate->shownAll())
        return false;
    const std::optional<GstClockTime> kept = stepGate->queueKept(later);
    if (!kept)
        return false;
    // Their news, when it comes, is out of date.
    transport.stepsOnTheirWay = 0;
    qDebug() << "    showing the kept frame at" << gint64(*kept);
    showPosition(gint64(*kept));
    settleOnStep(gint64(*kept));
    playStepSink();
    pipelineThread->post("the drawing of a kept frame", [draw = stepGate->queuedDrawer()](GstElement *) { draw(); });
    return true;
}
