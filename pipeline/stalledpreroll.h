#pragma once

#include <gst/gst.h>

// Sets each source of the pipeline, and only them, to the given state.
void setSourcesState(GstElement *pipeline, GstState state);

// A sink that waits, paused, for a frame (after a flush) makes the pipeline wait for that frame
// before it plays anything, and a paused live source does not send it. Setting the sources
// playing lets the frame come. It costs nothing otherwise: play sets them playing anyway.
void playSources(GstElement *pipeline);
