#include "pipeline/seekrebase.h"

#include <atomic>

namespace {

// Room left for frames that come a little later than the first one did: the time they take to
// decode varies, and the decoder skips a frame as soon as the sink reports the one before late.
constexpr GstClockTimeDiff headroom = 100 * GST_MSECOND;

struct RebaseState
{
    GstElement *sink; // lives as long as the pad, which the pipeline holds with it
    gint64 maxLateness = 0;
    std::atomic<bool> awaitingFirstFrame{false};
};

void onFlushed(GstPad *pad, RebaseState &state)
{
    // The running time starts again, and each range has its own run-up.
    gst_pad_set_offset(pad, 0);
    // A second flush before the first frame finds the bound already lifted.
    if (!state.awaitingFirstFrame.exchange(true))
        g_object_get(state.sink, "max-lateness", &state.maxLateness, nullptr);
    g_object_set(state.sink, "max-lateness", G_GINT64_CONSTANT(-1), nullptr);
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
        onFlushed(pad, state);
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
}
