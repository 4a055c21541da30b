#pragma once

#include <gst/gst.h>

#include <functional>

// GStreamer 1.22's rtspsrc stamps the events that go before the first packet after each PLAY
// (and after SETUP) with the seek's seqnum, and forgets that seqnum as it leaves the paused state:
// a critical if that packet is read while the pipeline goes down. A server may send it after it
// has answered PAUSE, as gst-rtsp-server does, so a pause does not settle it.
// due is called with true when the source sends PLAY, and with false when the first packet after
// it has gone into the RTP manager, on the source's threads.
void watchPacketAfterPlay(GstElement *rtspSource, std::function<void(bool due)> changed);
