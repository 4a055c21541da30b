#include "pipeline/stalledpreroll.h"

void startSourcesIfPrerollStalled(GstElement *pipeline)
{
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipeline, &state, &pending, 0) != GST_STATE_CHANGE_ASYNC || state != GST_STATE_PAUSED)
        return;
    GstIterator *sources = gst_bin_iterate_sources(GST_BIN(pipeline));
    gst_iterator_foreach(
        sources,
        [](const GValue *item, gpointer) {
            gst_element_set_state(GST_ELEMENT(g_value_get_object(item)), GST_STATE_PLAYING);
        },
        nullptr);
    gst_iterator_free(sources);
}
