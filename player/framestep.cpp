#include "player/videoplayer.h"

#include "pipeline/stalledpreroll.h"
#include "pipeline/stepgate.h"
#include "player/streamclock.h"

#include <QDebug>
#include <QTimer>

#include <cstdlib>

namespace {

// Between steps the server keeps sending, and the frames wait at the gate. Once the user has
// stopped stepping for this long, the server pauses; pausing it at each step would cost a frame
// now and then, as a packet goes missing around the pause.
constexpr int stepsIdleTime = 3000; // ms

// Until two neighbouring frames have been seen.
constexpr GstClockTime usualFrameDuration = GST_SECOND / 30;

// A server sends a seek's frames from the key frame before its start, and may stamp all those
// before the start with the start itself. The step's seek starts this little before the frame it
// wants, so that they fall short of the gate's threshold and the frame itself does not.
constexpr gint64 stepLeadIn = GST_MSECOND;

void setRateControl(GstElement *pipeline, bool paced)
{
    gboolean on = paced;
    const GstIteratorPtr sources(gst_bin_iterate_sources(GST_BIN(pipeline)));
    gst_iterator_foreach(
        sources.get(),
        [](const GValue *item, gpointer data) {
            GObject *source = G_OBJECT(g_value_get_object(item));
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "onvif-rate-control"))
                g_object_set(source, "onvif-rate-control", *static_cast<gboolean *>(data), nullptr);
        },
        &on);
}

// Stepping, the sink draws each frame as it comes: the frames' running time no longer follows the
// clock, which play sets right again with a seek. Nor does it wait for a frame when it pauses, as
// the gate holds the next one back. Nor does it report on the frames' times: a kept frame drawn
// again goes back in time, and the transforms before the sink would drop it as late.
void playForSteps(GstElement *pipeline, GstElement *sink)
{
    g_object_set(sink, "sync", FALSE, "async", FALSE, "qos", FALSE, nullptr);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_ASYNC)
        playSources(pipeline);
}

void sendStepSeek(GstElement *pipeline, GstElement *sink, gint64 start)
{
    // The pipeline's state lock first, as for every seek (see sendTransportSeek).
    // The end opens again: a backwards seek before may have set one, and a start beyond it is
    // refused with a critical.
    GST_STATE_LOCK(pipeline);
    gst_element_send_event(sink,
                           gst_event_new_seek(1.0, GST_FORMAT_TIME,
                                              GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                              GST_SEEK_TYPE_SET, start, GST_SEEK_TYPE_SET, -1));
    GST_STATE_UNLOCK(pipeline);
}

} // namespace

std::optional<VideoPlayer::StepOrigin> VideoPlayer::beginStep()
{
    if (!pipeline) {
        qDebug() << "    Gstreamer pipeline not running, aborting.";
        return std::nullopt;
    }
    if (!videoSink) {
        qDebug() << "    Video sink not found, aborting.";
        return std::nullopt;
    }
    if (refusedOnLive())
        return std::nullopt;
    // From play the server streams on, its frames held at the gate: pausing it could lose one.
    if (playing)
        showPaused();

    const GstClockTime measured = stepGate->frameDuration();
    const gint64 duration = gint64(GST_CLOCK_TIME_IS_VALID(measured) ? measured : usualFrameDuration);
    std::optional<gint64> shown = transport.stepTarget;
    if (!shown && GST_CLOCK_TIME_IS_VALID(stepGate->lastTimestamp()))
        shown = gint64(stepGate->lastTimestamp());
    if (!shown)
        shown = currentPosition();
    if (!shown) {
        qDebug() << "    No frame to step from yet, not stepping.";
        return std::nullopt;
    }
    return StepOrigin{*shown, duration};
}

void VideoPlayer::nextFrame()
{
    qDebug() << "Next frame (forward)";
    const std::optional<StepOrigin> origin = beginStep();
    if (!origin)
        return;
    const gint64 duration = origin->duration;
    // A jump or a typed position, made while paused, is where the steps go on from; a change of
    // speed or frame mode keeps the position.
    const std::optional<gint64> sought = transport.pendingTarget();
    gint64 now = 0;
    const bool fromSought = sought && sought != transport.stepTarget
        && (!queryPosition(&now) || std::llabs(*sought - now) > duration / 2);
    if (!fromSought && transport.backStepsWaiting > 0) {
        --transport.backStepsWaiting;
        qDebug() << "    instead of a waiting step back";
        return;
    }
    if (!fromSought && stepToKept(true))
        return;
    const gint64 target = fromSought ? *sought : clockPlus(origin->shown, duration);

    stepsIdle->stop();
    transport.stepTarget = target;
    // Play goes on from the frame stepped to.
    transport.seekTo(target);
    if (!fromSought && transport.everyFrameForward) {
        qDebug() << "    letting the next frame through";
        playStepSink();
        ++transport.stepsOnTheirWay;
        stepGate->allow(1);
        return;
    }
    // Elsewhere, or a stream that leaves frames out: from the key frame before the target.
    qDebug() << "    seeking to the frame at" << target;
    fetchStepFrame(target, 1);
}

void VideoPlayer::goTo(gint64 position)
{
    if (playing) {
        send_playback_speed_seek_event(position, true);
        return;
    }
    // A paused stream sends no frame for a seek.
    if (!beginStep())
        return;
    stepsIdle->stop();
    transport.stepTarget = position;
    transport.seekTo(position);
    fetchStepFrame(position, 1);
}

void VideoPlayer::fetchStepFrame(gint64 target, int frames)
{
    transport.stepFetch
        = stepGate->passFirstAfterFlush(GstClockTime(std::max<gint64>(target - stepLeadIn / 2, 0)), frames);
    seekForStep(std::max<gint64>(target - stepLeadIn, 0), frames);
}

void VideoPlayer::fetchFrameBefore(gint64 from)
{
    transport.stepFetch = stepGate->passLastBefore(GstClockTime(std::max<gint64>(from - stepLeadIn / 2, 0)));
    seekForStep(std::max<gint64>(from - stepLeadIn, 0), 1);
}

void VideoPlayer::seekForStep(gint64 start, int frames)
{
    transport.stepsOnTheirWay = frames;
    transport.everyFrameForward = true;
    transport.stopSet = false;
    pipelineThread->post("the seek for a step to " + describeStreamClock(start),
                         [sink = videoSink, start, watch = stepGate->decoderWatcher()](GstElement *running) {
                             watch(running);
                             // The frames up to the target come as fast as the server can send them.
                             setRateControl(running, false);
                             // Sought before it plays, so that the source's PLAY carries the new range: played first,
                             // a paused source resumes its last range, a backwards one say, until the seek comes.
                             sendStepSeek(running, sink, start);
                             playForSteps(running, sink);
                         });
}

void VideoPlayer::playStepSink()
{
    pipelineThread->post("the play for a step",
                         [sink = videoSink](GstElement *running) { playForSteps(running, sink); });
}

void VideoPlayer::frameStepped(const GstElement *steppedPipeline, GstClockTime timestamp, guint64 fetch)
{
    if (steppedPipeline != pipeline.get() || playing || fetch != transport.stepFetch || transport.stepsOnTheirWay <= 0)
        return;
    showPosition(gint64(timestamp));
    if (--transport.stepsOnTheirWay > 0)
        return;
    settleOnStep(gint64(timestamp));
    takeWaitingStepsBack();
}

void VideoPlayer::settleOnStep(gint64 timestamp)
{
    transport.stepTarget = timestamp;
    transport.seekTo(timestamp);
    pipelineThread->post("the change of rate control",
                         [paced = rateControl](GstElement *running) { setRateControl(running, paced); });
    stepsIdle->start(stepsIdleTime);
}

void VideoPlayer::pauseAfterSteps()
{
    if (pipeline && !playing && transport.stepTarget && transport.stepsOnTheirWay == 0)
        changeState(GST_STATE_PAUSED);
}

bool VideoPlayer::endSteps()
{
    stepsIdle->stop();
    if (!transport.stepTarget)
        return false;
    transport.stepTarget.reset();
    transport.stepsOnTheirWay = 0;
    transport.backStepsWaiting = 0;
    // The frames on their way belong to the steps, and play's seek follows (see play).
    stepGate->openAfterFlush();
    pipelineThread->post("the end of the steps", [sink = videoSink, paced = rateControl](GstElement *running) {
        setRateControl(running, paced);
        g_object_set(sink, "sync", TRUE, "async", TRUE, "qos", TRUE, nullptr);
    });
    return true;
}
