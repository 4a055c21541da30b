/*
 * Puts a probe on the sink pad of each of a pipeline's sinks that drops allocation queries and
 * passes other queries on. The asking element sees the query fail, as if nobody downstream had
 * answered.
 */
#include "pipeline/teardownallocation.h"

#include "pipeline/gsthandles.h"

namespace {

GstPadProbeReturn onQuery(GstPad *, GstPadProbeInfo *info, gpointer)
{
    return GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_DROP
                                                                                  : GST_PAD_PROBE_OK;
}

} // namespace

void refuseAllocationGoingDown(GstElement *pipeline)
{
    // Null fails this check too, and is left alone.
    if (!GST_IS_BIN(pipeline))
        return;
    GstIterator *sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
    gst_iterator_foreach(
        sinks,
        [](const GValue *item, gpointer) {
            const GstPadPtr pad(gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(item)), "sink"));
            if (pad)
                gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, onQuery, nullptr, nullptr);
        },
        nullptr);
    gst_iterator_free(sinks);
}
