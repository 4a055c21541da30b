#pragma once

#include <gst/gst.h>

// The latency the sink waits out beyond each frame's running time. The GL sink is a bin around
// the element that waits.
GstClockTime sinkLatency(GstElement *sink);

// The pipeline an element is in, whose base time its running time counts from.
GstElement *topLevel(GstElement *element);
