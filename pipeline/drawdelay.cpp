#include "pipeline/drawdelay.h"

#include "pipeline/gsthandles.h"
#include "pipeline/sinklatency.h"

#include <mutex>

struct DrawDelay::State
{
    std::mutex mutex;
    guint64 flushes = 0;
    // A frame reached the sink since the last flush: the offsets that the first frame after a
    // flush sets are set. A late one moves the frames after it later still, as the sink reports it.
    bool reached = false;
};

namespace {

GstPadProbeReturn onEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &state = **static_cast<std::shared_ptr<DrawDelay::State> *>(data);
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
        ++state.flushes;
        state.reached = false;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onFrame(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto &state = **static_cast<std::shared_ptr<DrawDelay::State> *>(data);
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.reached = true;
    return GST_PAD_PROBE_OK;
}

} // namespace

DrawDelay::DrawDelay(GstElement *videoSink, GstPad *padBeforeSink)
    : sink(videoSink)
    , pad(GST_PAD(gst_object_ref(padBeforeSink)))
    , sinkPad(gst_element_get_static_pad(videoSink, "sink"))
    , state(std::make_shared<State>())
{
    const auto release = [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); };
    // After the probe that sets the offset back to 0 at the flush.
    probe = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, onEvent, new std::shared_ptr<State>(state),
                              release);
    frameProbe = gst_pad_add_probe(sinkPad.get(), GST_PAD_PROBE_TYPE_BUFFER, onFrame, new std::shared_ptr<State>(state),
                                   release);
}

DrawDelay::~DrawDelay()
{
    gst_pad_remove_probe(pad.get(), probe);
    gst_pad_remove_probe(sinkPad.get(), frameProbe);
}

std::optional<DrawDelay::Schedule> DrawDelay::drawTime(GstClockTime timestamp) const
{
    guint64 flushes = 0;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->reached)
            return std::nullopt;
        flushes = state->flushes;
    }
    GstElement *pipeline = topLevel(sink);
    GstState current = GST_STATE_VOID_PENDING;
    GST_OBJECT_LOCK(pipeline);
    current = GST_STATE(pipeline);
    const bool settled = GST_STATE_PENDING(pipeline) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(pipeline);
    const GstClockTime latency = sinkLatency(sink);
    // The segment as it leaves the pad, and the pad's offset as it is set now: a new offset reaches
    // the sink's segment only with the next frame, which may be a second away.
    const GstEventPtr segmentEvent(gst_pad_get_sticky_event(pad.get(), GST_EVENT_SEGMENT, 0));
    if (current != GST_STATE_PLAYING || !settled || !GST_CLOCK_TIME_IS_VALID(latency) || latency == 0 || !segmentEvent)
        return std::nullopt;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segmentEvent.get(), &segment);
    guint64 runningTime = 0;
    const int sign = gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, timestamp, &runningTime);
    if (sign == 0 || runningTime > guint64(G_MAXINT64))
        return std::nullopt;
    gint64 tsOffset = 0;
    g_object_get(sink, "ts-offset", &tsOffset, nullptr);
    const GstClockTimeDiff running
        = (sign > 0 ? GstClockTimeDiff(runningTime) : -GstClockTimeDiff(runningTime)) + gst_pad_get_offset(pad.get());
    return Schedule{GstClockTimeDiff(gst_element_get_base_time(pipeline)) + running + GstClockTimeDiff(latency)
                        + tsOffset,
                    flushes};
}

guint64 DrawDelay::flushes() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->flushes;
}

void DrawDelay::delay(const Schedule &schedule, GstClockTimeDiff more)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (state->flushes != schedule.flushes)
        return;
    gst_pad_set_offset(pad.get(), gst_pad_get_offset(pad.get()) + more);
}
