#include "pipeline/stalledpreroll.h"

void playSources(GstElement *pipeline)
{
    GstIterator *sources = gst_bin_iterate_sources(GST_BIN(pipeline));
    gst_iterator_foreach(
        sources,
        [](const GValue *item, gpointer) {
            gst_element_set_state(GST_ELEMENT(g_value_get_object(item)), GST_STATE_PLAYING);
        },
        nullptr);
    gst_iterator_free(sources);
}
