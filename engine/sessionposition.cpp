#include "engine/playbacksession.h"

#include "pipeline/frameonscreen.h"
#include "pipeline/streamclock.h"

#include <algorithm>

// The position on the recording's own timeline, that of the frames' timestamps. In replay mode
// the RTSP source starts its segment with a stream time of 0, so the plain stream-time position
// would count from the start of playback until the first seek.
bool PlaybackSession::queryPosition(gint64 *position) const
{
    if (!pipeline || !gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, position))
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
    g_object_get(sink, "ts-offset", &drawnEarlier, nullptr);
    if (drawnEarlier < 0) {
        const double rate = segment->rate * segment->applied_rate;
        *position = clockPlus(*position, -double(drawnEarlier) * rate);
        if (const std::optional<gint64> onScreen = timeOnScreen(sink))
            *position = rate > 0 ? std::min(*position, *onScreen) : std::max(*position, *onScreen);
    }
    return true;
}

GstEventPtr PlaybackSession::sinkSegment() const
{
    const GstPadPtr sinkPad(gst_element_get_static_pad(sink, "sink"));
    return GstEventPtr(gst_pad_get_sticky_event(sinkPad.get(), GST_EVENT_SEGMENT, 0));
}

std::optional<gint64> PlaybackSession::streamPosition() const
{
    gint64 position = 0;
    if (queryPosition(&position))
        return position;
    return std::nullopt;
}

std::optional<gint64> PlaybackSession::position() const
{
    if (const std::optional<gint64> target = transport.pendingTarget())
        return target;
    return streamPosition();
}

GstSamplePtr PlaybackSession::sampleOnScreen() const
{
    return ::sampleOnScreen(sink);
}

std::optional<gint64> PlaybackSession::frameOnScreen() const
{
    return timeOnScreen(sink);
}
