#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// Prints one line on stdout for every request the server's clients receive:
// request METHOD URL Range=V Scale=V Speed=V Frames=V Rate-Control=V
// where V is the header as received, or '-' when absent. In V and the URL, a byte that is not
// printable ASCII, or a space, shows as \xHH, and a backslash as \\.
void logRequestsOf(GstRTSPServer *server);

} // namespace replay
