#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// PAUSE stops a client's stream once everything made before it has reached that client, so that
// PLAY goes on from the very next packet.
void deliverAllBeforePause(GstRTSPServer *server);

} // namespace replay
