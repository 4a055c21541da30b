#pragma once

#include <gst/gst.h>

// After a flushing seek the running time starts again at once, but the first frame at the target
// reaches the sink only after the server has sent the frames from the key frame before it. A
// server that paces those at the playback rate makes that frame, and every frame after it, late
// by as much, and the sink drops them all but one a second. So the sink draws the first frame
// after a flush however late it is, and the frames that follow are moved back by its lateness.
// A first frame that comes early is drawn at once, as the sink prerolls it; the frames after it
// would wait out the pipeline's latency, and the picture would stand still for as long, so the
// sink waits that much less for each.
// padBeforeSink is the source pad that feeds videoSink.
void rebaseLateStartsAfterSeeks(GstElement *videoSink, GstPad *padBeforeSink);
