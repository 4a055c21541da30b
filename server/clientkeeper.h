#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// Keeps each client of the server, served on the default main context, until the callbacks that
// gst-rtsp-server queued for it have run. When sending to a client fails, the library closes it
// from an idle callback that holds no reference to it (rtsp-client.c, do_send_data). A client
// whose peer has gone is usually found closed by its connection's watch first, which runs ahead
// of idle callbacks; the last reference then went with it, and the idle callback closed a freed
// client. Released at a lower priority once the client has closed, after its streams were
// stopped and so could queue no more, a client outlives every such callback.
void keepClientsPastTheirCallbacks(GstRTSPServer *server);

// Runs the default main context until every closed client is released: for the end, once the
// main loop has stopped and the clients were closed.
void releaseClosedClients();

} // namespace replay
