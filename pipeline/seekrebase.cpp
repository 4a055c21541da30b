#include "pipeline/seekrebase.h"

#include "pipeline/gsthandles.h"
#include "pipeline/sinklatency.h"

#include <algorithm>
#include <atomic>
#include <optional>

namespace {

// Room left for frames that come a little later than the first one did: the time they take to
// decode varies, and the decoder skips a frame as soon as the sink reports the one before late.
constexpr GstClockTimeDiff headroom = 100 * GST_MSECOND;
// The same after a first frame that came early. The frames after it then come ahead of it by the
// time their run-up took to decode, and the sink draws one up to 80 ms late without a word to the
// decoder; what is left here, the picture stands still for after the first frame.
constexpr GstClockTimeDiff earlyHeadroom = 50 * GST_MSECOND;

struct RebaseState
{
    GstElement *sink; // lives as long as the pad, which the pipeline holds with it
    gint64 maxLateness = 0;
    std::atomic<bool> awaitingFirstFrame{false};
    std::atomic<bool> awaitingFirstBuffer{false};
    // What the sink waited out beyond each frame's running time before the flush; from the flush
    // until the sink has a frame again, the pipeline has it at 0.
    std::atomic<GstClockTime> latency{GST_CLOCK_TIME_NONE};
    // Of the last flush, for its first frame.
    std::atomic<bool> resetTime{false};
    std::atomic<GstClockTime> baseAtFlush{GST_CLOCK_TIME_NONE};
};

void onFlushed(GstPad *pad, GstEvent *flushStop, RebaseState &state)
{
    // The running time starts again, and each range has its own run-up.
    gst_pad_set_offset(pad, 0);
    g_object_set(state.sink, "ts-offset", G_GINT64_CONSTANT(0), nullptr);
    // A second flush before the first frame finds the bound already lifted.
    if (!state.awaitingFirstFrame.exchange(true))
        g_object_get(state.sink, "max-lateness", &state.maxLateness, nullptr);
    g_object_set(state.sink, "max-lateness", G_GINT64_CONSTANT(-1), nullptr);
    // Seen here, before the sink hears of the flush.
    const GstClockTime latency = sinkLatency(state.sink);
    if (GST_CLOCK_TIME_IS_VALID(latency) && latency > 0)
        state.latency = latency;
    gboolean resetTime = FALSE;
    gst_event_parse_flush_stop(flushStop, &resetTime);
    state.resetTime = resetTime;
    state.baseAtFlush = gst_element_get_base_time(topLevel(state.sink));
    state.awaitingFirstBuffer = true;
}

// How long before its time the first frame after a flush reaches the sink; negative when it is
// late. Only while the pipeline plays or is about to.
std::optional<GstClockTimeDiff> earliness(GstPad *pad, GstBuffer *frame, const RebaseState &state)
{
    GstElement *pipeline = topLevel(state.sink);
    GST_OBJECT_LOCK(pipeline);
    const bool playing = GST_STATE_TARGET(pipeline) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(pipeline);
    const GstClockPtr clock(gst_element_get_clock(pipeline));
    const GstEventPtr segmentEvent(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    const GstClockTime latency = state.latency;
    if (!playing || !clock || !segmentEvent || !GST_CLOCK_TIME_IS_VALID(latency))
        return std::nullopt;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segmentEvent.get(), &segment);
    const GstClockTime runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(frame));
    if (!GST_CLOCK_TIME_IS_VALID(runningTime))
        return std::nullopt;
    const GstClockTimeDiff due = GstClockTimeDiff(runningTime + latency) + gst_pad_get_offset(pad);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    if (base == state.baseAtFlush) {
        // The pipeline takes a new base time once it plays again, and the running time starts
        // at 0 then: as the sink draws the frame it prerolled.
        if (!state.resetTime)
            return std::nullopt;
        return due;
    }
    const GstClockTime now = gst_clock_get_time(clock.get());
    if (now < base)
        return std::nullopt;
    return due - GstClockTimeDiff(now - base);
}

GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto &state = *static_cast<RebaseState *>(data);
    if (!state.awaitingFirstBuffer.exchange(false))
        return GST_PAD_PROBE_OK;
    const std::optional<GstClockTimeDiff> early = earliness(pad, GST_PAD_PROBE_INFO_BUFFER(info), state);
    // Running times cannot go below 0, so the frames are not moved; the sink waits less for each.
    // Only the latency's wait is taken away: a frame far ahead of its time is another matter, a
    // step's fetch, which the step gate paces.
    if (early && *early > earlyHeadroom)
        g_object_set(state.sink, "ts-offset",
                     -(std::min<GstClockTimeDiff>(*early, GstClockTimeDiff(state.latency)) - earlyHeadroom), nullptr);
    return GST_PAD_PROBE_OK;
}

// The sink reports on each frame as it finishes with it, before it takes the next one.
GstPadProbeReturn onFirstReport(GstPad *pad, GstEvent *report, RebaseState &state)
{
    g_object_set(state.sink, "max-lateness", state.maxLateness, nullptr);
    GstClockTimeDiff lateness = 0;
    gst_event_parse_qos(report, nullptr, nullptr, &lateness, nullptr);
    if (lateness <= 0)
        return GST_PAD_PROBE_OK;
    // Added to what the pad has, which may already carry a hole skipped since the flush.
    gst_pad_set_offset(pad, gst_pad_get_offset(pad) + lateness + headroom);
    // Told of a lateness that no longer holds, the decoder would skip frames to catch up.
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn onEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto &state = *static_cast<RebaseState *>(data);
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        onFlushed(pad, event, state);
    else if (GST_EVENT_TYPE(event) == GST_EVENT_QOS && state.awaitingFirstFrame.exchange(false))
        return onFirstReport(pad, event, state);
    return GST_PAD_PROBE_OK;
}

} // namespace

void rebaseLateStartsAfterSeeks(GstElement *videoSink, GstPad *padBeforeSink)
{
    auto *state = new RebaseState{videoSink};
    gst_pad_add_probe(padBeforeSink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM), onEvent,
                      state, [](gpointer data) { delete static_cast<RebaseState *>(data); });
    // The state outlives this probe: the one above owns it, and both go with the pad.
    gst_pad_add_probe(padBeforeSink, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, state, nullptr);
}
