#pragma once

#include <gst/gst.h>

// GStreamer 1.22's GL upload answers an allocation query for GL memory with the context's
// default allocator, and unrefs it unchecked: a critical once glimagesink has let its context go
// on the way down, while a streaming thread still negotiates. From here on the pipeline's sinks
// answer such queries with nothing; upstream allocates plain memory for the frames left.
void refuseAllocationGoingDown(GstElement *pipeline);
