#pragma once

#include "handles.h"
#include "streamsettings.h"

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// A live camera: all clients share one moving picture with the time of day
// on it, encoded as it is made. It cannot seek.
GObjectPtr<GstRTSPMediaFactory> createLiveFactory(const StreamSettings &stream);

} // namespace replay
