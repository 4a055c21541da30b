#pragma once

#include <gst/gst.h>

// The pipeline is built for H.264. When the stream's caps name another codec the player takes
// (H.265), the depayloader and decoder after the replay header parser are swapped for its own
// before any data reaches them. Any other encoding is left as it is, and fails to link.
void chooseDecoderFor(const GstStructure *caps, GstElement *parser);
