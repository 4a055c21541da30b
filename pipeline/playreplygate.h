#pragma once

#include <gst/gst.h>

// Over UDP the first packets after a seek can come before the RTSP source has read the server's
// reply to PLAY, and packets sent before the server paused can still wait in the socket. On
// reading the reply the source resets the jitterbuffer, which then times the next packet again,
// apart from those before. From each flush on, the jitterbuffers' input waits for that reset, so
// every packet of the new range is timed once, and those before the reply's RTP-Info are dropped.
void holdPacketsUntilPlayReply(GstElement *rtspSource);
