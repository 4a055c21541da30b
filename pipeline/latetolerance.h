#pragma once

#include <gst/gst.h>

// A frame that reaches the sink a little late, because the machine was busy for a moment, is
// drawn late rather than dropped, and the decoder is not told: told, it would skip the next
// frames as well. Frames that stay later than that are dropped, and the decoder catches up.
// padBeforeSink is the source pad that feeds videoSink. Install after the seek rebase, which
// needs to see the first report after each flush.
void tolerateBriefLateness(GstElement *videoSink, GstPad *padBeforeSink);
