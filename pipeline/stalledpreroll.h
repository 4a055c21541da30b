#pragma once

#include <gst/gst.h>

// A step while paused makes the sink wait for one more frame, which a paused live source does not
// send; play would then wait for that frame for good. Setting the sources playing first lets it
// come, and the pipeline follows.
void startSourcesIfPrerollStalled(GstElement *pipeline);
