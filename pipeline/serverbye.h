#pragma once

#include <gst/gst.h>

// In replay, a range ends with the packet that carries the replay header's T flag, which
// rtponvifparse turns into the end of stream. The RTSP source also ends the stream at an RTCP BYE,
// and when the sender that said it times out seconds later; and a BYE names no range. A server
// sends it on its RTCP timer after a range ran out, so both may come after the next PLAY, whose
// range they would end in the middle. The end cannot be taken back once the source has sent it, so
// in replay the source is not told of BYEs.
void ignoreServerBye(GstElement *rtspSource);
