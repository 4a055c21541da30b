#include "pipeline/latetolerance.h"

namespace {

// Longer than the stalls a busy two-core machine gives a thread, shorter than a stutter that
// draws the eye at 30 frames a second.
constexpr GstClockTimeDiff tolerance = 80 * GST_MSECOND;

GstPadProbeReturn onQos(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_QOS)
        return GST_PAD_PROBE_OK;
    GstClockTimeDiff lateness = 0;
    gst_event_parse_qos(event, nullptr, nullptr, &lateness, nullptr);
    return lateness > 0 && lateness <= tolerance ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

} // namespace

void tolerateBriefLateness(GstElement *videoSink, GstPad *padBeforeSink)
{
    g_object_set(videoSink, "max-lateness", gint64(tolerance), nullptr);
    gst_pad_add_probe(padBeforeSink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onQos, nullptr, nullptr);
}
