#pragma once

#include <gst/gst.h>

// A decoder that refuses the stream's parameter sets (pictures of no size, or too large for it)
// drops every frame without a word, and the picture stays black. So, once per decoder, the log
// says so when, playing forward, two key frames have gone in since a flush and nothing came out.
void reportUndecodedVideo(GstElement *decoder);
