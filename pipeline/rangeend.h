#pragma once

#include <gst/gst.h>

// Told where the range it plays ends ("npt-stop" in its caps), GStreamer 1.22's jitterbuffer times
// an end of stream of its own. At the server's end of stream it then waits for its timer thread,
// which is not woken for that timer when the last frames came in a burst, as after a jump, a step's
// fetch or a server that closes at once: the end never passes, and the pipeline's teardown hangs on
// the jitterbuffer. The server ends its streams itself, so the jitterbuffers are not told.
void ignoreRangeEnd(GstElement *jitterbuffer);

// The same for each jitterbuffer that the RTSP source makes.
void ignoreRangeEndInJitterbuffers(GstElement *rtspSource);
