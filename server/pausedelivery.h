#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// PAUSE is answered once every packet made before it has been written to its TCP client, so that
// PLAY goes on from the very next packet and nothing follows the answer.
void deliverAllBeforePause(GstRTSPServer *server);

} // namespace replay
