#include "player/videoplayer.h"

#include "player/frameonscreen.h"
#include "player/streamclock.h"
#include "timeline/recordingtimeline.h"

#include <QDateTimeEdit>
#include <QDebug>
#include <QLabel>

#include <algorithm>

// The position on the recording's own timeline, that of the frames' timestamps. In replay mode
// the RTSP source starts its segment with a stream time of 0, so the plain stream-time position
// would count from the start of playback until the first seek.
bool VideoPlayer::queryPosition(gint64 *position) const
{
    if (!gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, position))
        return false;
    const GstEventPtr event = sinkSegment();
    if (!event)
        return true;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    const guint64 timeline = gst_segment_position_from_stream_time(segment, GST_FORMAT_TIME, guint64(*position));
    if (timeline != GST_CLOCK_TIME_NONE)
        *position = gint64(timeline);
    // After a seek the sink may draw each frame earlier than the latency has it (see seekrebase);
    // its position, reckoned by the clock less the latency, lags the picture by as much. Moved on
    // by it, the position stays no further than the frame on screen.
    gint64 drawnEarlier = 0;
    g_object_get(videoSink, "ts-offset", &drawnEarlier, nullptr);
    if (drawnEarlier < 0) {
        const double rate = segment->rate * segment->applied_rate;
        *position = clockPlus(*position, -double(drawnEarlier) * rate);
        if (const std::optional<gint64> onScreen = timeOnScreen(videoSink))
            *position = rate > 0 ? std::min(*position, *onScreen) : std::max(*position, *onScreen);
    }
    return true;
}

GstEventPtr VideoPlayer::sinkSegment() const
{
    const GstPadPtr sinkPad(gst_element_get_static_pad(videoSink, "sink"));
    return GstEventPtr(gst_pad_get_sticky_event(sinkPad.get(), GST_EVENT_SEGMENT, 0));
}

std::optional<gint64> VideoPlayer::currentPosition() const
{
    if (const std::optional<gint64> target = transport.pendingTarget())
        return target;
    gint64 position = 0;
    if (queryPosition(&position))
        return position;
    return std::nullopt;
}

void VideoPlayer::updatePosition()
{
    stallNotice.tick(playing && pipeline, stepGate ? stepGate->lastTimestamp() : GST_CLOCK_TIME_NONE);
    if (!playing)
        return;

    const std::optional<gint64> position = currentPosition();
    if (!position)
        return;

    showPosition(*position);
}

void VideoPlayer::showPosition(gint64 position)
{
    positionLabel->setText(QStringLiteral("Position: ") + QString::number(position, 10));
    timeline->setPosition(position);
    // Leave the editor alone while the user is typing into it.
    if (!positionEdit->hasFocus())
        positionEdit->setDateTime(dateTimeFromStreamClock(position));
}

void VideoPlayer::seekToPosition()
{
    const QDateTime dateTime = positionEdit->dateTime();
    qDebug() << "w00t, position edited to" << dateTime;

    const std::optional<gint64> target = streamClockFromDateTime(dateTime);
    if (!target) {
        qDebug() << "      position beyond the stream clock, not seeking";
        return;
    }
    qDebug() << "      seeking to position " << *target;
    send_playback_speed_seek_event(*target, true);
}
