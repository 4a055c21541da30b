/*
 * Changes the state of the pipeline's sources one by one, without setting the pipeline's own
 * state.
 */
#include "pipeline/stalledpreroll.h"

#include "pipeline/pipelinesources.h"

void setSourcesState(GstElement *pipeline, GstState state)
{
    forEachSource(pipeline, [state](GstElement *source) { gst_element_set_state(source, state); });
}

void playSources(GstElement *pipeline)
{
    setSourcesState(pipeline, GST_STATE_PLAYING);
}
