#pragma once

#include <gst/gst.h>

// The trick-mode seek flag has the server scale its stream, and it reaches the decoder in the
// segment too, where avdec_h264 takes it as leave to skip every frame no other frame refers to.
// The frame modes thin the stream at the server, so the decoder is to decode all it gets.
void decodeEveryFrame(GstElement *decoder);
