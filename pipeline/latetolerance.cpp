#include "pipeline/latetolerance.h"

#include "pipeline/gsthandles.h"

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

// The GL sink is a bin whose upload and conversion drop, on the sink's report, the frames after
// a late one, before the sink can draw them late.
void keepStagesInsideFromDropping(GstElement *videoSink)
{
    if (!GST_IS_BIN(videoSink))
        return;
    const GstIteratorPtr children(gst_bin_iterate_recurse(GST_BIN(videoSink)));
    gst_iterator_foreach(
        children.get(),
        [](const GValue *item, gpointer) {
            auto *child = GST_ELEMENT(g_value_get_object(item));
            if (!GST_OBJECT_FLAG_IS_SET(child, GST_ELEMENT_FLAG_SINK)
                && g_object_class_find_property(G_OBJECT_GET_CLASS(child), "qos"))
                g_object_set(child, "qos", FALSE, nullptr);
        },
        nullptr);
}

} // namespace

void tolerateBriefLateness(GstElement *videoSink, GstPad *padBeforeSink)
{
    g_object_set(videoSink, "max-lateness", gint64(tolerance), nullptr);
    keepStagesInsideFromDropping(videoSink);
    gst_pad_add_probe(padBeforeSink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onQos, nullptr, nullptr);
}
