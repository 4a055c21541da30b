/*
 * Sets the state of a pipeline's source elements directly, without a state change on the pipeline
 * itself.
 */
#include "pipeline/stalledpreroll.h"

void setSourcesState(GstElement *pipeline, GstState state)
{
    GstIterator *sources = gst_bin_iterate_sources(GST_BIN(pipeline));
    gst_iterator_foreach(
        sources,
        [](const GValue *item, gpointer data) {
            // The state travels as an integer inside the user-data pointer.
            gst_element_set_state(GST_ELEMENT(g_value_get_object(item)), GstState(GPOINTER_TO_INT(data)));
        },
        GINT_TO_POINTER(state));
    gst_iterator_free(sources);
}

void playSources(GstElement *pipeline)
{
    setSourcesState(pipeline, GST_STATE_PLAYING);
}
