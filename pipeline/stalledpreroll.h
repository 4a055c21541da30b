#pragma once

#include <gst/gst.h>

// Sets each source of the pipeline, and only them, to the given state.
void setSourcesState(GstElement *pipeline, GstState state);

// A step while paused makes the sink wait for one more frame, which a paused live source does not
// send, and the pipeline then waits for that frame before it plays anything. Setting its sources
// playing lets the frame come. It costs nothing otherwise: play sets them playing anyway.
void playSources(GstElement *pipeline);
