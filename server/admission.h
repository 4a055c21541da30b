#pragma once

#include "handles.h"

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// The server's authority over what clients may do. With `checksAccounts` it grants what
// requireAccount allows; without, all that a server without one grants. Either way, it refuses a
// connection and a session the server has no descriptors for, and a session of a client beyond
// the first `maxSessions` that have one: the client is answered 503 Service Unavailable, and each
// refusal writes one line on standard error. A client keeps its place until it disconnects.
GObjectPtr<GstRTSPAuth> createAdmission(int maxSessions, bool checksAccounts);

} // namespace replay
