/*
 * Asks the element that does the waiting for its latency, and climbs parent links to the outermost
 * element.
 */
#include "pipeline/sinklatency.h"

#include "pipeline/gsthandles.h"

#include <gst/base/gstbasesink.h>

GstClockTime sinkLatency(GstElement *sink)
{
    GstElement *waiting = sink;
    GstElementPtr inner;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "sink")) {
        GstElement *found = nullptr;
        g_object_get(sink, "sink", &found, nullptr);
        // Takes over the reference g_object_get gave, so the inner sink lives until the return.
        inner.reset(found);
        waiting = found;
    }
    return GST_IS_BASE_SINK(waiting) ? gst_base_sink_get_latency(GST_BASE_SINK(waiting)) : GST_CLOCK_TIME_NONE;
}

GstElement *topLevel(GstElement *element)
{
    while (GST_ELEMENT_PARENT(element))
        element = GST_ELEMENT_PARENT(element);
    return element;
}
