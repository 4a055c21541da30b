#include "player/videoplayer.h"

#include "player/streamclock.h"

#include <QDebug>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <utility>

namespace {

constexpr gint64 jumpLength = 10 * GST_SECOND;

// A rate of 0 is no valid seek: gst_event_new_seek refuses it with a critical. Servers answer
// with the Scale rounded to three decimals and the RTSP source reads it back as a float, so a rate
// below 0.001, beyond a float or NaN comes back as 0 or infinite and fails the same way.
constexpr double minimumRate = 0.001;

bool validRate(double rate)
{
    return std::fabs(rate) >= minimumRate && std::fabs(rate) <= FLT_MAX;
}

} // namespace

void VideoPlayer::send_playback_speed_seek_event(gint64 offset, bool absolute)
{
    if (!pipeline || refusedOnLive())
        return;
    qDebug() << "[send_playback_speed_seek_event] Entering function";

    const std::optional<gint64> from = absolute ? std::optional<gint64>(0) : currentPosition();
    if (!from)
        g_printerr("Unable to retrieve current positio, using 0 for seek_start_position.\n");
    // A jump from 0 would land at the stream clock's zero, outside any recording. Before a new
    // stream plays it has no position yet: the jump waits, and is made from where it starts.
    gint64 jump = offset;
    if (absolute) {
        transport.jumpWaiting = 0;
    } else if (!from && transport.waitingForPlay()) {
        transport.jumpWaiting = clockPlus(transport.jumpWaiting, std::exchange(jump, 0));
    } else if (from) {
        jump = clockPlus(jump, std::exchange(transport.jumpWaiting, 0));
    } else {
        transport.jumpWaiting = 0;
    }
    const gint64 seek_start_position = from.value_or(0);
    const gint64 target = std::max<gint64>(clockPlus(seek_start_position, jump), 0);
    const double rate = transport.rate();
    const auto flags = GstSeekFlags(transport.frameModeFlags | GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    // A seek without a position makes the RTSP source replay its last range, so a pure
    // change of rate or direction is pinned to where the stream is.
    const bool pureChange = jump == 0 && !absolute;
    const bool repeated = pureChange && transport.alreadySought(rate, flags);
    const GstSeekType seekType = jump != 0 || (pureChange && from) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE;
    const std::optional<gint64> landing = seekType == GST_SEEK_TYPE_SET ? std::optional<gint64>(target) : std::nullopt;

    if (rate > 0) {
        qDebug() << "Playing forward: speed=" << rate;
        // Kept, the end a backwards seek set would stop the stream there, and a start beyond
        // it is refused with a critical.
        const bool stopSet = transport.stopSet;
        if (!repeated
            && sendTransportSeek(rate, flags, seekType, target, stopSet ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                                 stopSet ? -1 : 0, landing))
            transport.stopSet = false;
    } else {
        qDebug() << "Playing backwards: speed=" << rate;
        if (!repeated && sendTransportSeek(rate, flags, seekType, 0, seekType, target, landing)
            && seekType == GST_SEEK_TYPE_SET)
            transport.stopSet = true;
    }
    qDebug() << "[send_playback_speed_seek_event] Done.";
}

bool VideoPlayer::sendTransportSeek(double rate, GstSeekFlags flags, GstSeekType startType, gint64 start,
                                    GstSeekType stopType, gint64 stop, std::optional<gint64> landing)
{
    if (!validRate(rate))
        return false;
    const guint64 number = transport.seekTo(landing);
    // Until the stream plays, seeks wait, and the first seek then carries what they asked for.
    if (transport.waitingForPlay())
        return false;
    transport.everyFrameForward
        = rate > 0 && !(flags & (GST_SEEK_FLAG_TRICKMODE_KEY_UNITS | GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED));
    const std::shared_ptr<GstEvent> seek(
        gst_event_new_seek(rate, GST_FORMAT_TIME, flags, startType, start, stopType, stop), GstEventUnref());
    transport.sent(number, rate, flags);
    const std::string what = landing ? "the seek to " + describeStreamClock(*landing) : std::string("the seek");
    pipelineThread->postSeek(what,
                             [sink = videoSink, seek, progress = transport.progress(), number](GstElement *running) {
                                 // The pipeline's state lock first, then the sink's, as the pipeline's own state
                                 // changes take them: a flushing seek that took only the sink's would deadlock against
                                 // a state change that is updating the latency.
                                 GST_STATE_LOCK(running);
                                 gst_element_send_event(sink, gst_event_ref(seek.get()));
                                 GST_STATE_UNLOCK(running);
                                 // The seek has flushed the stream on its way: frames from now on are from it.
                                 progress->sent = number;
                             });
    return true;
}

void VideoPlayer::setPlaybackSpeed(double speed)
{
    transport.playbackSpeed = speed;
    qDebug() << "[setPlaybackSpeed] speed = " << speed;
    send_playback_speed_seek_event(0, false);
}

void VideoPlayer::setReversePlayback(bool isChecked)
{
    transport.reversePlayback = isChecked;
    qDebug() << "[setReversePlayback] reversePlayback = " << transport.reversePlayback;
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
        transport.frameModeFlags = GST_SEEK_FLAG_TRICKMODE;
    } else if (frameMode == QLatin1String("Intra")) {
        transport.frameModeFlags = GST_SEEK_FLAG_TRICKMODE_KEY_UNITS;
    } else if (frameMode == QLatin1String("Predicted")) {
        transport.frameModeFlags = GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED;
    } else {
        qDebug() << "setFrameMode - Don't know what was clicked";
        transport.frameModeFlags = 0;
    }

    if (transport.reversePlayback) {
        qDebug() << "TODO: handle frame mode when playing backwards";
        return;
    }
    if (!videoSink || refusedOnLive())
        return;
    const std::optional<gint64> position = currentPosition();
    sendTransportSeek(transport.playbackSpeed, GstSeekFlags(transport.frameModeFlags | GST_SEEK_FLAG_FLUSH),
                      position ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE, position.value_or(0), GST_SEEK_TYPE_NONE, 0,
                      position);
}
