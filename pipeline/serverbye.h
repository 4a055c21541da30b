#pragma once

#include <gst/gst.h>

// In replay, a range ends with the packet that carries the replay header's T flag, which
// rtponvifparse turns into the end of stream. The RTSP source also ends the stream at an RTCP BYE,
// and when the source that said it times out; and a BYE names no range. A server sends it a second
// or more after a range ran out, by then perhaps after the next PLAY, whose range it would end in
// the middle. The end cannot be taken back once the source has sent it, so in replay the source is
// not told of BYEs.
void ignoreServerBye(GstElement *rtspSource);
