#pragma once

#include <gst/gst.h>

// Checks each description the RTSP source receives before the source reads it, and so must be the
// source's first "on-sdp" handler. What GStreamer 1.22 would choke on is mended: a format without
// a usable clock rate is taken out (a video stream left without formats is refused), and a range
// is held to the stream clock. A description with no video the player can show says why, in the
// log and on the bus (see reportNoVideo).
void checkDescriptions(GstElement *source);
