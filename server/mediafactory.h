#pragma once

#include "handles.h"
#include "streamsettings.h"

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

GObjectPtr<GstRTSPMediaFactory> createMediaFactory(const StreamSettings& settings);

} // namespace replay
