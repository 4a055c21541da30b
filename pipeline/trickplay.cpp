#include "player/videoplayer.h"

#include <QDebug>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

constexpr gint64 jumpLength = 10 * GST_SECOND;

// A rate of 0 is no valid seek: gst_event_new_seek refuses it with a critical. Servers answer
// with the Scale rounded to three decimals and the RTSP source reads it back as a float, so a rate
// below 0.001, beyond a float or NaN comes back as 0 or infinite and fails the same way.
constexpr double minimumRate = 0.001;

bool sendSeek(GstElement *pipeline, GstElement *sink, double rate, GstSeekFlags flags, GstSeekType startType,
              gint64 start, GstSeekType stopType, gint64 stop)
{
    if (!(std::fabs(rate) >= minimumRate && std::fabs(rate) <= FLT_MAX))
        return false;
    // The pipeline's state lock first, then the sink's, as the pipeline's own state changes take
    // them: a flushing seek that took only the sink's would deadlock against a state change that
    // is updating the latency.
    GST_STATE_LOCK(pipeline);
    gst_element_send_event(sink, gst_event_new_seek(rate, GST_FORMAT_TIME, flags, startType, start,
                                                    stopType, stop));
    GST_STATE_UNLOCK(pipeline);
    return true;
}

// A flushing seek leaves the sink without a segment until the stream sends a new one. A step
// taken meanwhile starts against that undefined segment (a critical in the sink) should the
// stream end before any frame, as a range with nothing in it does.
bool isTimeSegment(const GstEventPtr &event)
{
    if (!event)
        return false;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    return segment->format == GST_FORMAT_TIME;
}

void sendFrameStep(GstElement *pipeline)
{
    gst_element_send_event(pipeline, gst_event_new_step(GST_FORMAT_BUFFERS, 1, 1.0, TRUE, FALSE));
}

} // namespace

void VideoPlayer::send_playback_speed_seek_event(gint64 offset, bool absolute)
{
    if (!pipeline)
        return;
    qDebug() << "[send_playback_speed_seek_event] Entering function";

    gint64 seek_start_position = 0;
    const bool positionKnown =
        absolute || queryPosition(&seek_start_position);
    if (!positionKnown) {
        g_printerr("Unable to retrieve current positio, using 0 for seek_start_position.\n");
        seek_start_position = 0;
    }
    const gint64 target = std::max<gint64>(seek_start_position + offset, 0);
    const double rate = reversePlayback ? -playbackSpeed : playbackSpeed;
    const auto flags =
        GstSeekFlags(frameModeFlags | GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    // A seek without a position makes the RTSP source replay its last range, so a pure
    // change of rate or direction is pinned to where the stream is.
    const bool pureChange = offset == 0 && !absolute;
    const GstSeekType seekType =
        offset != 0 || (pureChange && positionKnown) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE;

    if (rate > 0) {
        qDebug() << "Playing forward: speed=" << rate;
        // Kept, the end a backwards seek set would stop the stream there, and a start beyond
        // it is refused with a critical.
        if (sendSeek(pipeline.get(), videoSink, rate, flags, seekType, target, stopSet ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                     stopSet ? -1 : 0))
            stopSet = false;
    } else {
        qDebug() << "Playing backwards: speed=" << rate;
        if (sendSeek(pipeline.get(), videoSink, rate, flags, seekType, 0, seekType, target) && seekType == GST_SEEK_TYPE_SET)
            stopSet = true;
    }
    qDebug() << "[send_playback_speed_seek_event] Done.";
}

void VideoPlayer::setPlaybackSpeed(double speed)
{
    playbackSpeed = speed;
    qDebug() << "[setPlaybackSpeed] speed = " << speed;
    send_playback_speed_seek_event(0, false);
}

void VideoPlayer::setReversePlayback(bool isChecked)
{
    reversePlayback = isChecked;
    qDebug() << "[setReversePlayback] reversePlayback = " << reversePlayback;
    send_playback_speed_seek_event(0, false);
}

void VideoPlayer::seekBackward10()
{
    qDebug() << "[seekBackward10] seek called";
    send_playback_speed_seek_event(-jumpLength, false);
    qDebug() << "[seekBackward10] seek done.";
}

void VideoPlayer::seekForward10()
{
    qDebug() << "[seekForward10] seek called";
    send_playback_speed_seek_event(jumpLength, false);
}

void VideoPlayer::setFrameMode(const QString &frameMode)
{
    qDebug() << "setFrameMode: " << frameMode << " selected";
    if (frameMode == QLatin1String("All")) {
        frameModeFlags = GST_SEEK_FLAG_TRICKMODE;
    } else if (frameMode == QLatin1String("Intra")) {
        frameModeFlags = GST_SEEK_FLAG_TRICKMODE_KEY_UNITS;
    } else if (frameMode == QLatin1String("Predicted")) {
        frameModeFlags = GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED;
    } else {
        qDebug() << "setFrameMode - Don't know what was clicked";
        frameModeFlags = 0;
    }

    if (reversePlayback) {
        qDebug() << "TODO: handle frame mode when playing backwards";
        return;
    }
    if (!videoSink)
        return;
    gint64 position = 0;
    const bool positionKnown = queryPosition(&position);
    sendSeek(pipeline.get(), videoSink, playbackSpeed,
             GstSeekFlags(frameModeFlags | GST_SEEK_FLAG_FLUSH),
             positionKnown ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE, positionKnown ? position : 0,
             GST_SEEK_TYPE_NONE, 0);
}

void VideoPlayer::nextFrame()
{
    qDebug() << "Next frame (forward)";
    if (!pipeline) {
        qDebug() << "    Gstreamer pipeline not running, aborting.";
        return;
    }
    if (!videoSink) {
        qDebug() << "    Video sink not found, aborting.";
        return;
    }
    pause();
    if (!pipeline) // a refused pause has dropped it
        return;
    if (!isTimeSegment(sinkSegment())) {
        qDebug() << "    The stream has not started again since the last seek, not stepping.";
        return;
    }
    sendFrameStep(pipeline.get());
}
